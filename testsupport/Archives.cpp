#include "testsupport/Archives.h"

#include "testsupport/Command.h"

#include <fstream>
#include <stdexcept>

namespace ostrel::testsupport {

namespace {

std::string kindName(ArchiveMember::Kind kind)
{
    switch (kind) {
    case ArchiveMember::Kind::File: return "file";
    case ArchiveMember::Kind::Folder: return "folder";
    case ArchiveMember::Kind::Symlink: return "symlink";
    case ArchiveMember::Kind::Hardlink: return "hardlink";
    }
    return "file";
}

} // namespace

void makeTarGz(const std::filesystem::path& archive, const std::vector<ArchiveMember>& members)
{
    // The members travel as files beside the archive, so no byte of them needs quoting.
    const std::filesystem::path work = archive.string() + ".members";
    std::filesystem::create_directories(work);
    std::ofstream list(work / "list");
    for (size_t i = 0; i < members.size(); ++i) {
        const auto& m = members[i];
        std::ofstream(work / std::to_string(i), std::ios::binary) << m.content;
        list << kindName(m.kind) << '\t' << m.mode << '\t' << m.path << '\t' << m.linkTarget << '\n';
    }
    list.close();
    const std::string script = R"(
import io, sys, tarfile
work, out = sys.argv[1], sys.argv[2]
with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as tar:
    for i, line in enumerate(open(work + "/list").read().splitlines()):
        kind, mode, path, target = line.split("\t")
        info = tarfile.TarInfo(path)
        info.mode = int(mode)
        data = open(work + "/" + str(i), "rb").read()
        if kind == "file":
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
            continue
        info.type = {"folder": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE}[kind]
        info.linkname = target
        tar.addfile(info)
)";
    const auto result = runCommand("/usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(work.string()) + " " +
                                   shellQuote(archive.string()));
    std::filesystem::remove_all(work);
    if (result.exitCode != 0)
        throw std::runtime_error("python3 could not write the test archive");
}

} // namespace ostrel::testsupport
