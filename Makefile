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

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD)
