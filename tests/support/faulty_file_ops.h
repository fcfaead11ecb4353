// The real file-system calls of the upload pipeline with chosen ones failing,
// and a record of the calls made: the one fault-injection double of the
// upload tests. Safe to share between threads.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "store/file_ops.h"

namespace vantrel::testing {

class FaultyFileOps : public store::FileOps {
public:
    // `move` stands for a rename or an exchange, judged by its destination.
    enum class Call { create, write, sync_data, sync_directory, rename, exchange, move, make_directories };

    // The (skip + 1)-th use of `call` on a path that contains `path_part`
    // (any path when empty) fails with `errnum`; the others go through.
    FaultyFileOps& fail(Call call, int errnum, std::string path_part = {}, int skip = 0);

    // The paths given to `call` so far, in order ("" for calls on a descriptor;
    // the destination of a rename or an exchange).
    std::vector<std::filesystem::path> paths_of(Call call) const;
    // The calls made so far, in order.
    std::vector<Call> calls() const;

    Result<UniqueFd> create(const std::filesystem::path& path) const override;
    Status write_all(int fd, std::string_view data) const override;
    // Both are the part's sync: `sync_data` counts for either.
    Status sync_data(int fd) const override;
    Status sync_whole(int fd) const override;
    Status sync_directory(const std::filesystem::path& path) const override;
    Status rename(const std::filesystem::path& from, const std::filesystem::path& to) const override;
    Status exchange(const std::filesystem::path& a, const std::filesystem::path& b) const override;
    Result<bool> make_directories(const std::filesystem::path& path) const override;

private:
    struct Fault {
        Call call;
        int errnum;
        std::string path_part;
        int skip;
        int seen = 0;
    };
    // Records the call and gives the errno it must fail with, 0 for none.
    int check(Call call, const std::filesystem::path& path) const;

    mutable std::mutex mutex_;  // guards faults_ and calls_ for calls from several threads
    mutable std::vector<Fault> faults_;
    mutable std::vector<std::pair<Call, std::filesystem::path>> calls_;
};

}  // namespace vantrel::testing
