# Entry points: `make test` builds everything and runs the tests, `make demo` runs posctl
# against the simulated arena. Both install missing Debian build packages first (as root) or
# say which to install.
BUILD_DIR ?= build
# Where make install puts the programs (PREFIX/bin).
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
# ON turns compiler warnings into errors; `make check` sets it, `make test` leaves it off.
WERROR ?= OFF

.PHONY: all deps configure build test demo install clean

all: build

deps:
	@tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DPOSCTL_WERROR=$(WERROR)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# What CI runs: the format check, the tests built with warnings as errors, then everything
# again under AddressSanitizer and UndefinedBehaviorSanitizer in $(BUILD_DIR)/asan (warnings as
# errors there too), then each libFuzzer target for 60 seconds.
.PHONY: check
check: deps
	@tools/check-format.sh
	@$(MAKE) --no-print-directory test WERROR=ON
	@tools/check-sanitized.sh $(BUILD_DIR)/asan
	@tools/run-fuzzers.sh 60 $(BUILD_DIR)/fuzz

# Only what the demo runs: posctl and arena-sim.
demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target posctl arena-sim
	@tools/demo.sh $(BUILD_DIR)

# Benchmarks and measured runs against arena-sim (a few minutes; not part of test or check).
# Prints every figure with its goal; CSV and logs land in $(BUILD_DIR)/bench.
.PHONY: bench
bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target posctl arena-sim posctl_bench posctl_bench_frame posctl_bench_driver
	@bench/run.sh $(BUILD_DIR)

# posctl, arena-sim, tracker-record and plot-run into $(PREFIX)/bin.
install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR)
