#pragma once
// An ordinary account for what root's rights would hide: root reads every process's memory and
// /proc files and writes every file, so a check that holds only against an ordinary account
// (a process that is not dumpable, a file's owner) is tested as one. That is this account when
// the tests run as an ordinary one, else nobody (65534).

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/types.h>

namespace ostrel::testsupport::OrdinaryAccount {

uid_t uid();
gid_t gid();
// What a shell command is prefixed with to run as the account ("" when the tests already do).
std::string commandPrefix();
// Runs `body` in a forked child as the account, with HOME at a folder of the account's own,
// and gives its result: body's value, 124 when it outlived `limit` (it is then killed), 125 when
// the account could not be taken. Only the child's own calls run in it: no test assertion.
int run(const std::function<int()>& body, std::chrono::seconds limit = std::chrono::seconds(60));
// A new folder the account owns, 0700, under the suite's temporary folder; removed by the caller.
std::filesystem::path makeFolder(const std::string& stem);

} // namespace ostrel::testsupport::OrdinaryAccount
