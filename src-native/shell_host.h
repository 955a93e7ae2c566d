// The bridge to the core library: releases the shared library that the
// program carries as data, loads it once per process, and calls it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/jsonx.h"
#include "core/result.h"

namespace tavo::shell_host {

using McCall = char* (*)(const char*);
using McFree = void (*)(char*);

struct LoadedCoreLibrary {
  McCall mr_call = nullptr;
  McFree mr_free = nullptr;
};

// The shared library's file image, as built.
std::string_view core_image();

// "5.5" stays; blank gives "unknown"; unsafe characters become "_".
std::string version_folder_name(std::string_view version);

// <TEMP>/tavo-velmo/<version>/tavo_velmo.so
std::filesystem::path release_file(const std::filesystem::path& temp_base,
                                   std::string_view version);

// Where the library is released, and the fall-back folder.
struct ReleasePlaces {
  std::filesystem::path temp_base;
  std::filesystem::path program_dir;
  std::string version;
};

// The places of this process: TEMP (else the per-user cache folder), the
// program folder and the client version.
ReleasePlaces default_places();

// Releases and loads the library; no memory of earlier attempts.
Result<LoadedCoreLibrary> load_core_library(const ReleasePlaces& places);

// The entry point of a loaded module, or the missing-export text.
Result<void*> lookup_core_export(void* module, const char* name);

// Loads once per process; every later call answers the same outcome.
Result<LoadedCoreLibrary> loaded_core_library();

// One request through the given library; the answer's value, a BIZ result
// as {code, data, msg}, or the error text.
Result<json> call_core_via(const LoadedCoreLibrary& lib, const std::string& op, const json& params);
Result<json> call_core(const std::string& op, const json& params);

// What the page commands make of the library's answers.
Result<json> finish_app_info(Result<json> answer);
Result<json> finish_soft_info(Result<json> answer);
Result<json> finish_fetch_changelog(Result<json> answer);

Result<json> app_info_blocking();
Result<json> soft_info_blocking();
Result<json> net_info_blocking();
Result<json> fetch_changelog_blocking();

// The blocking bodies run on the runtime's pool, awaited by the caller.
Result<json> bridge_app_info();
Result<json> bridge_soft_info();
Result<json> bridge_net_info();
Result<json> bridge_fetch_changelog();

// Runs a body on the blocking pool and waits; a body that throws gives the
// join-failure text.
Result<json> run_on_pool(std::function<Result<json>()> body);

}  // namespace tavo::shell_host
