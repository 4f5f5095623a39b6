PRESET ?= asan

.PHONY: all build test run release package bench clean format

all: build

build:
	@scripts/bootstrap
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

test:
	@PRESET=$(PRESET) scripts/test

run:
	@scripts/run

release:
	@$(MAKE) build PRESET=release

package:
	@scripts/package

bench:
	@scripts/bench

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
