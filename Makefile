# make run: set up, build and start the demo. make test: set up, build, run every test.
BUILD      ?= build
ASAN_BUILD ?= build-asan
CLANG_BUILD ?= build-clang
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all bootstrap bootstrap-test configure build run test sanitize sanitize-core clang-build clang fuzz bench clean

all: build

# What building and running need; the test peers and tools only for the targets that test.
bootstrap:
	@scripts/bootstrap

bootstrap-test:
	@scripts/bootstrap test

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-demo $(BUILD)

# The screen tests (names ending in "OnAScreen") draw on a private X server started for the run.
# scripts/run-tests runs a failed test once more, names those that passed only then, fails a
# run in which no test ran, and fails one that left files or processes behind.
test: bootstrap-test build
	@scripts/run-tests $(BUILD) --timeout 600 -j $(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: bootstrap-test
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DOSTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
		UBSAN_OPTIONS=print_stacktrace=1 scripts/run-tests $(ASAN_BUILD) --timeout 900 -j $(JOBS)

# The JSON readers, the block pool and the SSH channels under both sanitizers, as CI runs them:
# only their test programs are built and only their tests run, so the run stays short. Their
# faults (a list that asks a freed block for room) show only under the sanitizers.
SANITIZE_CORE_TARGETS = OstrelData_tests OstrelPlatform_tests OstrelAI_tests OstrelSessions_tests
# A suite name whole, to the dot: the JSON readers' suites are JSONReader, JSONValue and so on
# (OstrelData's and OstrelAI's), and JsonRandomHex; JsonConversion is OstrelAppCore's, not built.
SANITIZE_CORE_TESTS = ^(JSON[A-Za-z]*|JsonRandomHex|BlockPool|SshConnection|SshSession|SshPortForwards|ChannelOverrun|ExtendedData|DropbearChannels)\.
# Left out: the reads of tens of megabytes and the SSH transfers of 80 MB or floods of 16 MB a
# connection, which test volume rather than memory use and run past their own deadlines (or many
# minutes) at the sanitizers' speed.
SANITIZE_CORE_SLOW = ^(JSONReader\.TreesOfUnlikeSiblingsStayWithinTheirBudget|JSONParse\.TreesStayWithinTheirBudget|SshSession\.APasteLargerThanTheBacklogWaitsForAStalledServerWithAHugeWindow|SshConnection\.AServerThatAsksWithoutEndAndNeverReadsTheAnswersIsDropped|SshConnection\.CancelAndCloseEndAKeyExchangeThatKeepsReceiving)$$
sanitize-core: bootstrap-test
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DOSTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target $(SANITIZE_CORE_TARGETS)
	@ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
		UBSAN_OPTIONS=print_stacktrace=1 scripts/run-tests $(ASAN_BUILD) --timeout 900 -j $(JOBS) \
		-R '$(SANITIZE_CORE_TESTS)' -E '$(SANITIZE_CORE_SLOW)'

# The same suite built with clang 19 instead of g++; clang-build builds it without the run.
clang-build: bootstrap-test
	@cmake -S . -B $(CLANG_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
		$(CMAKE_ARGS) >/dev/null
	@cmake --build $(CLANG_BUILD) -j $(JOBS)

clang: clang-build
	@scripts/run-tests $(CLANG_BUILD) --timeout 600 -j $(JOBS)

# libFuzzer targets for every parser of outside input, FUZZ_SECONDS each; not part of the suite.
fuzz: bootstrap-test
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
		-DOSTREL_FUZZ=ON -DOSTREL_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target ostrel_fuzzers
	@scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: bootstrap-test
	@cmake -S . -B $(BUILD)-bench -G Ninja -DOSTREL_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@scripts/run-bench $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(CLANG_BUILD) $(FUZZ_BUILD) $(BUILD)-bench
