# Quick start: `make run` provisions the account (on the bundled stand-in site unless MOODLE_SITE is
# set), `make test` runs the whole test suite. Both install what they need first.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# make fuzz-net: runs of the whole program, and a bound in seconds on starting new ones.
RUNS ?= 20000
FUZZ_NET_SECONDS ?= 21600
MAKEFLAGS += --no-print-directory

.PHONY: all deps build run test test-moodle lint package fuzz fuzz-net fuzz-net-bulk bench clean

all: build

deps:
	@sh scripts/install-deps.sh

build: deps
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF >/dev/null
	@cmake --build build -j $(JOBS)

run: build
ifdef MOODLE_SITE
	@build/moodle
else
	@sh standin/demo.sh build/moodle build/standin-certs
endif

# The whole suite on a build with the sanitizers, then the end-to-end cases again on the program as
# it ships (optimised, exiting without the libraries' clean-up).
test: build
	@cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOODLE_SANITIZE=ON -DMOODLE_WERROR=ON \
	  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
	@cmake --build build-test -j $(JOBS)
	@cd build-test && ctest -j $(JOBS) --output-on-failure
	@cd build-test && MOODLE_TEST_BINARY=$(CURDIR)/build/moodle ctest -j $(JOBS) --output-on-failure \
	  -R '^(Run|Faults|SecretsAudit|BulkRun)\.'

# The real-site suite: the optimised program against real Moodle 4.5 and 5.0 sites on this machine,
# built once from MOODLE_45 and MOODLE_50 (default: the release tarballs in ../shared/real-moodle/).
test-moodle: build
	@bash scripts/moodle-sites.sh python3 tests/moodle/suite.py --binary build/moodle

# clang-format's layout and a clang-tidy pass over the sources, with the flags of the test build.
lint:
	@sh scripts/install-deps.sh lint
	@cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOODLE_SANITIZE=ON -DMOODLE_WERROR=ON \
	  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
	@sh scripts/lint.sh build-test

package: build
	@cd build && cpack -G DEB >/dev/null && ls "$$PWD"/moodle_*.deb

bench: build
	@sh scripts/install-deps.sh bench
	@bash bench/run.sh

# Many accounts on the real 4.5 site of test-moodle: this program's --accounts against the per-run
# loop and the site's own importer, and on three files (clean, rows the site refuses, accounts it
# holds) at --jobs 16 against the importer; FILES_ONLY=1 runs only the three files, EMPTY=bare
# empties the site between them in seconds (see bench/README.md).
bench-bulk: build
	@sh scripts/install-deps.sh bench
	@bash scripts/moodle-sites.sh bash bench/bulk/run.sh

fuzz:
	@sh scripts/fuzz.sh $(FUZZ_SECONDS)

# The whole optimised program against generated hostile exchanges on loopback, on all cores; a share
# of the runs use the sanitizer build when `make test` has made one, and a share speak HTTP/2 (with
# Debian's python3-h2, so Debian's interpreter). Failing cases: fuzz/net/crashes/.
FUZZ_PYTHON ?= $(firstword $(wildcard /usr/bin/python3) python3)
fuzz-net: build
	@sh scripts/install-deps.sh fuzz-net
	@$(FUZZ_PYTHON) fuzz/net/fuzz_net.py --binary build/moodle --runs $(RUNS) --jobs $(JOBS) \
	  --max-seconds $(FUZZ_NET_SECONDS) $(if $(wildcard build-test/moodle),--asan build-test/moodle)

# Runs of many accounts (--accounts) against a fake site that keeps its own ground truth and answers
# each call with a generated behaviour, lost and lying replies included; BULK_RUNS cases of one or
# two runs each. Failing cases: fuzz/net/crashes/bulk-*.json.
BULK_RUNS ?= 2000
fuzz-net-bulk: build
	@sh scripts/install-deps.sh fuzz-net
	@$(FUZZ_PYTHON) fuzz/net/bulk.py --binary build/moodle --runs $(BULK_RUNS) --jobs $(JOBS) \
	  --max-seconds $(FUZZ_NET_SECONDS)

clean:
	rm -rf build build-test build-fuzz
