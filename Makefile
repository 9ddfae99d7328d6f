# Entry points: `make test` builds everything and runs the tests, `make demo` runs posctl
# against the simulated arena. Both install missing Debian build packages first (as root) or
# say which to install.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo clean

all: build

deps:
	@tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

demo: build
	@echo "make demo arrives with the simulated arena; until then run build/bin/posctl against a tracker."

clean:
	rm -rf $(BUILD_DIR)
