// The arguments of a window command, read by name and type: a member that is
// missing (when required) or of another type is an Error naming the command
// and the member, never an exception. Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/result.h"

namespace vantrel {

class JsonArguments {
public:
    // `command` names the caller in the error texts; arguments that are not
    // an object read as an empty object.
    JsonArguments(std::string_view command, const nlohmann::json& arguments);

    // A member that must be there.
    Result<std::string> text(std::string_view name) const;
    Result<int> number(std::string_view name) const;
    Result<bool> flag(std::string_view name) const;

    // A member that may be missing or null (then `fallback`), but not of
    // another type.
    Result<std::string> text_or(std::string_view name, std::string fallback) const;
    Result<bool> flag_or(std::string_view name, bool fallback) const;

    // The object member `name`, or an empty object when it is missing or not
    // an object (the dialogs' "options").
    JsonArguments object_or_empty(std::string_view name) const;

private:
    enum class Kind { text, number, flag };
    static std::string_view kind_word(Kind kind);
    // The member, or nullptr when it is missing or null.
    const nlohmann::json* member(std::string_view name) const;
    Error missing(Kind kind, std::string_view name) const;
    Error mistyped(Kind kind, std::string_view name) const;

    std::string command_;
    nlohmann::json arguments_;
};

}  // namespace vantrel
