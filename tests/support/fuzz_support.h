// Helpers of the libFuzzer targets (the fuzz folders of tests/): a private
// folder for the files a target writes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz_support {

// A new folder under the temporary folder, removed with all it holds when
// the process ends. Called once, from LLVMFuzzerInitialize.
inline std::string private_folder(const char* prefix) {
    static std::string folder;
    std::string name = std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX");
    if (mkdtemp(name.data()) == nullptr) __builtin_trap();
    folder = name;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    });
    return folder;
}

// Replaces the file at `path` with `bytes`.
inline void write_file(const std::string& path, const std::string& bytes) {
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) __builtin_trap();
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    std::fclose(fp);
}

}  // namespace fuzz_support
