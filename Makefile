# Two commands for a fresh Debian 12 machine: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: deps build release run test test-native test-ui format-check bench demo clean

deps:
	@bash scripts/install-deps.sh

# The test build: sanitizers on, with the fakes and the tests.
build: deps
	cmake --preset dev
	cmake --build build -j$(JOBS)

# The player's build: optimised, no sanitizers, no tests; warnings stop it as in the test build.
# CORVESTA_AGENT_JAR=/path/to/the/agent.jar names the login agent jar it ships.
release: deps
	cmake --preset release $(if $(CORVESTA_AGENT_JAR),-DCORVESTA_AGENT_JAR=$(abspath $(CORVESTA_AGENT_JAR)))
	cmake --build build/release -j$(JOBS)

run: release
	./build/release/bin/corvesta-launcher

# The player's build is built first, so that a warning in it fails CI as one in the tests does.
test: format-check release test-ui test-native

# Every C++ file as the repo's .clang-format writes it (`bash scripts/check-format.sh --fix`).
format-check: deps
	@bash scripts/check-format.sh

test-native: build
	ctest --preset dev

test-ui: build
	@if [ -f ui/package.json ] && [ ! -d ui/node_modules ]; then npm --prefix ui ci; fi
	@if [ -f ui/package.json ]; then npm --prefix ui test; fi
	@if [ -f ui/package.json ] && grep -q '"test:browser"' ui/package.json; then npm --prefix ui run test:browser; fi

bench:
	bash bench/run.sh

# The player's build against the demo network, shipping the test agent, with the fakes beside it.
demo: deps
	cmake --preset demo
	cmake --build --preset demo -j$(JOBS)
	bash scripts/demo.sh

clean:
	rm -rf build
