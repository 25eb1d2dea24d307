# Drives CMake; the build folder is build/.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# Tests running at once (they mostly wait on sockets and peers, so more than the cores
# do), and extra arguments for ctest, e.g. CTEST_FLAGS="-L unit" for the unit tests only.
CTEST_JOBS ?= $(JOBS)
CTEST_FLAGS ?=

.PHONY: run test build setup setup-test format bench clean

run: setup build
	./$(BUILD)/quenlit-daemon -f

test: setup-test build
	ctest --test-dir $(BUILD) --output-on-failure -j $(CTEST_JOBS) $(CTEST_FLAGS)

# CMAKE_FLAGS configure the build folder whether or not it exists yet; CMake keeps them
# in the folder for later builds.
build:
	@if [ ! -f $(BUILD)/build.ninja ] || [ -n "$(CMAKE_FLAGS)" ]; then \
		cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); fi
	cmake --build $(BUILD) -j $(JOBS)

setup:
	@scripts/setup.sh

setup-test:
	@scripts/setup.sh --test

# Side-by-side benchmarks on a Release build of the programs; BENCH_FLAGS go to
# bench/bench.py (e.g. BENCH_FLAGS="--runs 5 --cases download,seed").
bench: setup-test
	cmake -S . -B $(BUILD)-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-release -j $(JOBS)
	/usr/bin/python3 bench/bench.py --build-dir $(BUILD)-release $(BENCH_FLAGS)
	/usr/bin/python3 bench/web.py --build-dir $(BUILD)-release
	/usr/bin/python3 bench/dht.py --build-dir $(BUILD)-release

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD)
