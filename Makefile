# Drives CMake; the build folder is build/.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: run test build setup setup-test format bench clean

run: setup build
	./$(BUILD)/quenlit-daemon -f

test: setup-test build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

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

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD)
