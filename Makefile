# The two commands of README: `make run` and `make test`. Both install what is
# missing first (scripts/install_deps.sh).

JOBS ?= $(shell nproc)
# The version of project() in CMakeLists.txt, for the packages' file names.
VERSION := $(shell sed -n 's/^project.brivola_dorarodu VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
CMAKE_FLAGS ?=
# make fuzz: seconds per target, targets run at once, which targets (all),
# and its build folder.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?=
FUZZ_BUILD ?= build-fuzz

.PHONY: all deps build run test test-release test-asan test-tsan test-page test-windows windows \
  package test-package test-package-windows bench fuzz screenshots-tray screenshots-page clean

all: build

deps:
	@scripts/install_deps.sh

# Warnings are errors in the builds that `make test` and CI run.
build/build.ninja:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIVOLA_WERROR=ON $(CMAKE_FLAGS)

build: deps build/build.ninja
	ninja -C build -j $(JOBS)

run: deps build/build.ninja
	ninja -C build -j $(JOBS) brivola-dorarodu
	./build/brivola-dorarodu

test: deps
	$(MAKE) test-release
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-page
	$(MAKE) test-windows
	$(MAKE) test-package
	$(MAKE) test-package-windows

test-release: build/build.ninja
	ninja -C build -j $(JOBS)
	ctest --test-dir build --output-on-failure -j $(JOBS)

build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRIVOLA_SANITIZE=address -DBRIVOLA_WERROR=ON

test-asan: build-asan/build.ninja
	ninja -C build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRIVOLA_SANITIZE=thread -DBRIVOLA_WERROR=ON

test-tsan: build-tsan/build.ninja
	ninja -C build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1:suppressions=$(CURDIR)/scripts/tsan.supp ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

test-page: build/build.ninja
	ninja -C build -j $(JOBS)
	@if [ -f package.json ]; then npm test; fi

# The Windows program, cross-built with mingw-w64; libcurl and OpenSSL are
# cross-built once from Debian's sources and cached (scripts/build_win_deps.sh).
windows: deps
	@prefix=$$(scripts/build_win_deps.sh | tail -n 1) && \
	  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	    -DCMAKE_BUILD_TYPE=Release -DBRIVOLA_WERROR=ON -DBRIVOLA_WIN_DEPS="$$prefix" >/dev/null
	ninja -C build-win -j $(JOBS)
	@ls -l build-win/brivola-dorarodu.exe build-win/brivola-dorarodu-$(VERSION).msi

# Its unit and black-box tests under Wine, in a Wine prefix made afresh for
# each run (scripts/wine_run.sh makes it on first use).
test-windows: deps
	rm -rf build-win/wine-prefix build-win/wine-prefix.lock
	$(MAKE) windows
	# One at a time: parallel test processes under one Wine server have
	# failed to start a child now and then.
	WINEPREFIX=$(CURDIR)/build-win/wine-prefix ctest --test-dir build-win --output-on-failure -j 1
	-WINEPREFIX=$(CURDIR)/build-win/wine-prefix /usr/lib/wine/wineserver -k

# The Debian package, build-package/brivola-dorarodu_VERSION_amd64.deb, made
# by CPack from the program (stripped), icons, desktop entries and man page,
# in a build without tests, as a packager makes it: everything it builds is
# the package's.
build-package/build.ninja:
	cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
	  -DBRIVOLA_WERROR=ON $(CMAKE_FLAGS)

package: deps build-package/build.ninja
	ninja -C build-package -j $(JOBS)
	cd build-package && cpack -G DEB
	@ls -l build-package/brivola-dorarodu_$(VERSION)_amd64.deb

# lintian, desktop-file-validate, then install, run and remove it on this
# machine (as root or through sudo; scripts/test_deb.sh).
test-package: package
	scripts/test_deb.sh build-package/brivola-dorarodu_$(VERSION)_amd64.deb $(VERSION)

# The MSI, build-win/brivola-dorarodu-VERSION.msi, is part of `make windows`;
# this installs, upgrades and removes it under Wine (scripts/test_msi.sh).
test-package-windows: windows
	ninja -C build-win -j $(JOBS) msi-upgrade-test
	scripts/test_msi.sh build-win/msi-test.env

bench: build
	scripts/bench.sh

# Screenshots of the icon, its menu, its tooltip and a notification on an
# Xfce desktop under Xvfb, light and dark, into build/screenshots-tray/
# (scripts/screenshots_tray.sh, which installs what it needs; not part of
# `make test`).
screenshots-tray: build
	scripts/screenshots_tray.sh

# The page in each of its states, light and dark, at 560×720 and 1280×800,
# into build/screenshots-page/ (src/page/screenshots.mjs; not part of
# `make test`). The program and the stand-in service talk on a loopback of
# their own.
screenshots-page: deps build/build.ninja
	ninja -C build -j $(JOBS) brivola-dorarodu
	unshare -n bash -c 'ip link set lo up; node src/page/screenshots.mjs build/screenshots-page'

# The fuzz targets as libFuzzer programs, built with clang, ASan and UBSan in
# FUZZ_BUILD, each run FUZZ_SECONDS on a copy of its seed corpus
# (scripts/fuzz.sh). `make test` only replays the corpus.
$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DBRIVOLA_FUZZ=ON

fuzz: deps $(FUZZ_BUILD)/build.ninja
	ninja -C $(FUZZ_BUILD) -j $(JOBS) fuzz
	scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-asan build-tsan build-win build-fuzz build-package
