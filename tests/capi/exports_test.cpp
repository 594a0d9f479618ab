// What the built libvelio.so offers a host: only media_* symbols, each one
// declared in velio.h, and a library that loads and answers on its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/core/test_support.h"
#include "velio/velio.h"

namespace {

// Collects names by matching the header's text: from each MEDIA_API, the pattern runs over
// anything but ";" or "(", line breaks included, and takes the media_ name just before the first
// parenthesis. A header that can't be read gives an empty set, which the count of 67 then rejects.
std::set<std::string> declared_functions() {
  std::ifstream header(VELIO_SOURCE_DIR "/include/velio/velio.h");
  std::stringstream text;
  text << header.rdbuf();
  const std::string all = text.str();
  const std::regex declaration(R"(MEDIA_API[^;(]*\b(media_[a-z0-9_]+)\s*\()");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(all.begin(), all.end(), declaration); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

std::set<std::string> exported_symbols(int* status) {
  // -D lists the dynamic symbol table, which is what a host can link against, and --defined-only
  // leaves out the symbols the library imports.
  const std::string output = media::test::run_command("nm -D --defined-only '" VELIO_LIBRARY_FILE "'", status);
  std::set<std::string> names;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, kind, name;
    // A line counts only with three fields, as in "0000000000001139 T media_engine_open"; blank or
    // shorter lines are skipped.
    if (!(fields >> address >> kind >> name)) continue;
    // The toolchain's start-up and shutdown hooks, not part of the interface.
    if (name == "_init" || name == "_fini") continue;
    names.insert(name);
  }
  return names;
}

TEST(LibraryExports, HeaderDeclaresTheWholeInterface) {
  // Adding or removing a function means changing this count and the one in the next test.
  EXPECT_EQ(declared_functions().size(), 67u);
}

// Exactly the header's functions: nothing more (no internal symbol leaks
// out) and nothing less (every declared function is defined and exported).
TEST(LibraryExports, ExactlyTheDeclaredFunctions) {
  // Starts as a failure, so only a status of 0 stored by the helper passes the assertion below.
  int status = -1;
  const std::set<std::string> exported = exported_symbols(&status);
  ASSERT_EQ(status, 0);
  const std::set<std::string> declared = declared_functions();
  for (const std::string& name : exported) {
    EXPECT_EQ(name.rfind("media_", 0), 0u) << name;
    EXPECT_TRUE(declared.count(name) == 1) << name << " is exported but not declared in velio.h";
  }
  for (const std::string& name : declared) {
    EXPECT_TRUE(exported.count(name) == 1) << name << " is declared in velio.h but not exported";
  }
  EXPECT_EQ(exported.size(), 67u);
}

TEST(LibraryExports, LoadsAndAnswersThroughItsOwnSymbols) {
  // RTLD_NOW resolves every function reference during loading, so a missing dependency fails here
  // and not at a later call.
  void* library = dlopen(VELIO_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(library, nullptr) << dlerror();
  int status = -1;
  for (const std::string& name : exported_symbols(&status)) {
    EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
  }
  // dlsym returns an untyped pointer, so the compiler can't check these three signatures against
  // velio.h; they must be kept in step by hand.
  auto version = reinterpret_cast<uint32_t (*)(void)>(dlsym(library, "media_api_version"));
  auto config_init = reinterpret_cast<void (*)(MediaEngineConfig*)>(dlsym(library, "media_engine_config_init"));
  auto budget = reinterpret_cast<uint64_t (*)(const MediaEngineConfig*)>(dlsym(library, "media_query_arena_budget"));
  ASSERT_TRUE(version != nullptr && config_init != nullptr && budget != nullptr);
  EXPECT_EQ(version(), 17u);
  MediaEngineConfig config;
  config_init(&config);
  EXPECT_EQ(budget(&config), 252051456u);
  // The mangled name of media::core::last_error_clear(EngineLastError*), an internal function that
  // must not be found from outside.
  EXPECT_EQ(dlsym(library, "_ZN5media4core16last_error_clearEPNS0_14EngineLastErrorE"), nullptr);
  dlclose(library);
}

}  // namespace
