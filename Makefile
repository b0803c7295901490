# make test: install what is missing, build, run every test. make run: the local demo.
# make bench: benchmarks on a release build, table written to bench/RESULTS.md by hand.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 10

.PHONY: setup build build-clang test format-check test-native test-fuzz test-web run bench format clean

setup:
	bash scripts/setup

build: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# The whole tree with clang 14 as well: the design promises both compilers build it.
build-clang: setup
	cmake --preset clang >/dev/null
	cmake --build --preset clang -j $(JOBS)

test: build
	$(MAKE) --no-print-directory format-check
	$(MAKE) --no-print-directory build-clang
	$(MAKE) --no-print-directory test-native
	$(MAKE) --no-print-directory test-fuzz
	$(MAKE) --no-print-directory test-web

test-native:
	bash scripts/private-net bash scripts/with-display ctest --preset asan

test-fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

test-web:
	@if [ -f scripts/test-web ]; then bash scripts/test-web; else echo "web: no web tests"; fi

# The demo's programs only: the client, the fake host, the fake agent and the link peer.
run: setup
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS) --target pelsar-desktop fake-host-http fake-agent link-peer
	bash scripts/demo

bench: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	bash scripts/bench

format:
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

format-check:
	bash scripts/check-format

clean:
	rm -rf build
