# make demo  - install what is missing, build, run the service on a demo directory
# make test  - install what is missing, build, run the whole suite
# make demo-fleet - three demo computers in namespaces, shown with trkctl status --all
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests run one at a time: many start real processes and time their answers,
# and two at once on a two-core machine starve each other. A test that fails
# is run once more before the suite counts it as failed.
TEST_FLAGS ?= --output-on-failure --repeat until-pass:2
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build test test-asan test-tsan demo demo-fleet bench clean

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

# Three computers made of namespaces on this one (needs root); see scripts/demo-fleet.
demo-fleet: build
	./scripts/demo-fleet $(BUILD)

bench: build
	./bench/run $(BUILD)

clean:
	rm -rf build build-asan build-tsan
