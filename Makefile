# make demo  - install what is missing, build, run the service on a demo directory
# make test  - install what is missing, build, run the whole suite
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests run one at a time: many start real processes and time their answers,
# and two at once on a two-core machine starve each other. A failed test is
# not run again: a test that fails under load is a fault to find and fix.
TEST_FLAGS ?= --output-on-failure
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

# make fuzz        - build the libFuzzer targets of fuzz/ with clang into build-fuzz
# make fuzz-smoke  - a short run of each target on a copy of its corpus
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30

.PHONY: all deps build test test-asan test-tsan demo bench clean fuzz fuzz-smoke

all: build

deps:
	@./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest $(TEST_FLAGS)

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DTRK_SANITIZE=address,undefined"

test-tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DTRK_SANITIZE=thread"

demo: build
	./scripts/demo $(BUILD)

bench: build
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && "$$b"; done; true

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRK_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets

fuzz-smoke: fuzz
	./scripts/fuzz-smoke $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
