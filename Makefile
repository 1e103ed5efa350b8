# make demo  - install what is missing, build, run the service on a demo directory
# make test  - install what is missing, build, run the whole suite
# make install / make package - install into the prefix (/usr) / build the .deb
# make demo-fleet - three demo computers in namespaces, shown with trkctl status --all
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests run side by side, each in network, IPC, UTS and mount namespaces of
# its own (tests/support/isolated), so the service's fixed ports and names
# never meet. Most of a test's time is waiting for processes, probes and
# time-outs, so many more tests than cores run at once (measured on 2 cores:
# one at a time 11 minutes; 8 at once 3.7 minutes with the cores a third
# busy; 16 at once 2.7 minutes even beside a two-job compile). A failed test
# is not run again: a test that fails under load is a fault to find and fix.
TEST_JOBS ?= 16
TEST_FLAGS ?= --output-on-failure -j$(TEST_JOBS)
# The sanitizer runs leave out the tests whose time goes to long fixed waits
# (a 40 s and a 10 s grace period, the namespace fleets), to a browser or to
# packing the .deb: they exercise no code the rest of the suite leaves
# unsanitized, and the plain run keeps them.
SANITIZER_SKIP ?= FortySeconds|TenSeconds|^Fleet\\.|^WebFleetWatch\\.|^WebPage\\.|^WebDashboard\\.|^packaging\\.
# A sanitized test takes several times the CPU of a plain one: fewer at once
# (measured on 2 cores, whole sanitized suite beside a two-job compile: 8 at
# once, AddressSanitizer 8.4 minutes, ThreadSanitizer 4.2).
SANITIZER_TEST_JOBS ?= 8
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DTRK_SANITIZE=address,undefined
TSAN_CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DTRK_SANITIZE=thread
SANITIZER_TEST_FLAGS = --output-on-failure -j$(SANITIZER_TEST_JOBS) -E '$(SANITIZER_SKIP)'
# A new tree is made for Ninja when it is there: it schedules the whole
# build as one graph, where make's recursive targets left one of two cores
# idle for a third of the build (measured: 12.1 minutes wall for 15.8 of
# CPU). A tree made before keeps the generator it was made with.
GENERATOR_FLAG = $$([ -f $(1)/CMakeCache.txt ] || ! command -v ninja >/dev/null || echo "-G Ninja")

# make fuzz        - build the libFuzzer targets of fuzz/ with clang into build-fuzz
# make fuzz-smoke  - a short run of each target on a copy of its corpus
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30

.PHONY: all deps build build-asan build-tsan test test-asan test-tsan demo demo-fleet bench bench-fleet clean install package fuzz fuzz-smoke

all: build

deps:
	@./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(call GENERATOR_FLAG,$(BUILD)) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

test: build
	@tests/support/isolated --check || echo "make test: this user cannot make private namespaces;" \
	  "the tests that use the service's fixed ports run one at a time (9991/tcp, 1352/udp, 1454/udp must be free)"
	cd $(BUILD) && ctest $(TEST_FLAGS)

# build-asan / build-tsan build a sanitized tree without running it (.ci/run
# builds the next tree while the previous one's tests run).
# The AddressSanitizer tree is compiled by clang: with UBSan's checks gcc
# takes twice its time for the same file (11.0 against 5.0 s of CPU measured
# for one test file). A tree made before keeps its compiler.
build-asan:
	CC=clang CXX=clang++ $(MAKE) build BUILD=build-asan CMAKE_FLAGS="$(ASAN_CMAKE_FLAGS)"

build-tsan:
	$(MAKE) build BUILD=build-tsan CMAKE_FLAGS="$(TSAN_CMAKE_FLAGS)"

test-asan:
	CC=clang CXX=clang++ $(MAKE) test BUILD=build-asan CMAKE_FLAGS="$(ASAN_CMAKE_FLAGS)" TEST_FLAGS="$(SANITIZER_TEST_FLAGS)"

test-tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="$(TSAN_CMAKE_FLAGS)" TEST_FLAGS="$(SANITIZER_TEST_FLAGS)"

install: build
	cmake --install $(BUILD)

package: build
	cd $(BUILD) && cpack -G DEB

demo: build
	./scripts/demo $(BUILD)

# Three computers made of namespaces on this one (needs root); see scripts/demo-fleet.
demo-fleet: build
	./scripts/demo-fleet $(BUILD)

bench: build
	./bench/run $(BUILD)

# The fleet at plant scale (needs root): N computers with a service each in
# namespaces, and SYNTHETIC more answered for discovery by one program.
N ?= 250
SYNTHETIC ?= 0
bench-fleet: build
	./scripts/bench-fleet $(BUILD) $(N) $(SYNTHETIC)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(call GENERATOR_FLAG,$(FUZZ_BUILD)) -DCMAKE_BUILD_TYPE=Debug -DTRK_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets

fuzz-smoke: fuzz
	./scripts/fuzz-smoke $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
