# The two commands of README: `make run` and `make test`. Both install what is
# missing first (scripts/install_deps.sh).

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test test-release test-asan test-tsan test-page bench clean

all: build

deps:
	@scripts/install_deps.sh

build/build.ninja:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps build/build.ninja
	ninja -C build -j $(JOBS)

run: build
	./build/brivola-dorarodu

test: deps
	$(MAKE) test-release
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-page

test-release: build/build.ninja
	ninja -C build -j $(JOBS)
	ctest --test-dir build --output-on-failure -j $(JOBS)

build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address

test-asan: build-asan/build.ninja
	ninja -C build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread

test-tsan: build-tsan/build.ninja
	ninja -C build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

test-page: build/build.ninja
	ninja -C build -j $(JOBS)
	@if [ -f package.json ]; then npm test; fi

bench: build
	scripts/bench.sh

clean:
	rm -rf build build-asan build-tsan
