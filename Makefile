# The commands of a fresh Debian 12 machine: `make run`, `make test`, `make demo`, `make bench`.
# Each installs only what it needs (scripts/install-deps.sh run|demo|test|bench). One build of
# this tree at a time: a second command started meanwhile waits for the first one's step.
JOBS ?= $(shell nproc)
LOCKED = bash scripts/with-lock.sh .cv-build.lock "make $@"
agent_flag = $(if $(CORVESTA_AGENT_JAR),-DCORVESTA_AGENT_JAR=$(abspath $(CORVESTA_AGENT_JAR)))

.PHONY: deps-run deps-demo deps-test deps-bench build release run test test-native test-ui \
	format-check bench demo clean

deps-run deps-demo deps-test deps-bench:
	@bash scripts/install-deps.sh $(@:deps-%=%)

# The test build: sanitizers on, with the fakes and the tests.
build: deps-test
	@$(LOCKED) sh -c 'cmake --preset dev && cmake --build build -j$(JOBS)'

# The player's build: optimised, no sanitizers, no tests; warnings stop it as in the test build.
# CORVESTA_AGENT_JAR=/path/to/the/agent.jar names the login agent jar it ships.
release: deps-run
	@$(LOCKED) sh -c 'cmake --preset release $(agent_flag) && cmake --build build/release -j$(JOBS)'

run: release
	./build/release/bin/corvesta-launcher

# The player's build is built first, so that a warning in it fails CI as one in the tests does.
test: format-check release test-ui test-native

# Every C++ file as the repo's .clang-format writes it (`bash scripts/check-format.sh --fix`).
format-check: deps-test
	@bash scripts/check-format.sh

test-native: build
	@$(LOCKED) ctest --preset dev

test-ui: build
	@if [ -f ui/package.json ] && [ ! -d ui/node_modules ]; then $(LOCKED) npm --prefix ui ci; fi
	@if [ -f ui/package.json ]; then $(LOCKED) npm --prefix ui test; fi
	@if [ -f ui/package.json ] && grep -q '"test:browser"' ui/package.json; then \
		$(LOCKED) npm --prefix ui run test:browser; fi

# The benchmarks build what they measure; their figures would not hold beside another build.
bench: deps-bench
	@$(LOCKED) bash bench/run.sh

# The player's build against the demo network, shipping the test agent, with the fakes beside it;
# scripts/demo.sh builds it and says so when a demo is already running.
demo: deps-demo
	@JOBS=$(JOBS) bash scripts/demo.sh

clean:
	@$(LOCKED) rm -rf build
