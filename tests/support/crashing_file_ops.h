// The real file-system calls of the store, with the process ended, as
// kill -9 would end it, at the n-th call made through them: for tests that
// crash a child at every step of an operation and look at what a start
// finds. Safe to share between threads.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "store/file_ops.h"

namespace vantrel::testing {

constexpr int crashed_status = 42;

// Ends the process, as kill -9 would, at the n-th call made through it.
class CrashingOps : public store::FileOps {
    using Path = std::filesystem::path;
    using Base = store::FileOps;

public:
    explicit CrashingOps(int crash_at) : crash_at_(crash_at) {}

    Result<UniqueFd> create(const Path& path) const override { return step(), Base::create(path); }
    Status write_all(int fd, std::string_view data) const override { return step(), Base::write_all(fd, data); }
    Status sync_data(int fd) const override { return step(), Base::sync_data(fd); }
    Status sync_whole(int fd) const override { return step(), Base::sync_whole(fd); }
    Status set_attribute(int fd, std::string_view name, std::string_view value) const override {
        return step(), Base::set_attribute(fd, name, value);
    }
    Status sync_directory(const Path& path) const override { return step(), Base::sync_directory(path); }
    Status rename(const Path& from, const Path& to) const override {
        return step(), Base::rename(from, to);
    }
    Status exchange(const Path& a, const Path& b) const override { return step(), Base::exchange(a, b); }
    Status set_modified_time(const Path& path, std::int64_t seconds) const override {
        return step(), Base::set_modified_time(path, seconds);
    }
    Status sync_file(const Path& path) const override { return step(), Base::sync_file(path); }
    Result<bool> make_directories(const Path& path) const override {
        return step(), Base::make_directories(path);
    }
    Status remove(const Path& path) const override { return step(), Base::remove(path); }

private:
    void step() const {
        if (++calls_ == crash_at_) ::_exit(crashed_status);
    }
    int crash_at_;
    mutable std::atomic<int> calls_ = 0;  // syncs made at once come from several threads
};

}  // namespace vantrel::testing
