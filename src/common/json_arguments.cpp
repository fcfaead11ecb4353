/*
 * Reads the typed arguments of one command from a JSON object, with errors that name the command
 * and the argument. Every getter looks its value up through member, so an absent argument and a
 * null one are treated alike. The plain getters fail without a value of the right type; the `_or`
 * forms fall back when there is none, but still refuse a wrong type.
 */
#include "common/json_arguments.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace vantrel {

std::string_view JsonArguments::kind_word(Kind kind) {
    switch (kind) {
        case Kind::text: return "text";
        case Kind::number: return "number";
        case Kind::flag: return "boolean";
    }
    return "value";
}

// Anything but an object, such as null or an array, is replaced by an empty object, so member can
// search by name and each argument then counts as absent.
JsonArguments::JsonArguments(std::string_view command, const nlohmann::json& arguments)
    : command_(command), arguments_(arguments.is_object() ? arguments : nlohmann::json::object()) {}

const nlohmann::json* JsonArguments::member(std::string_view name) const {
    const auto found = arguments_.find(name);
    if (found == arguments_.end() || found->is_null()) return nullptr;
    return &*found;
}

Error JsonArguments::missing(Kind kind, std::string_view name) const {
    return Error{fmt::format("{} needs the {} argument \"{}\"", command_,
                             kind_word(kind), name)};
}

Error JsonArguments::mistyped(Kind kind, std::string_view name) const {
    return Error{fmt::format("{}: the argument \"{}\" is not a {}", command_, name,
                             kind_word(kind))};
}

Result<std::string> JsonArguments::text(std::string_view name) const {
    const auto* value = member(name);
    // A value of the wrong type gets the same error as an absent one, whose wording states the
    // type needed.
    if (value == nullptr || !value->is_string()) return missing(Kind::text, name);
    return value->get<std::string>();
}

Result<int> JsonArguments::number(std::string_view name) const {
    const auto* value = member(name);
    // Only JSON integers pass: 3.0 is stored as a floating-point number and is refused.
    if (value == nullptr || !value->is_number_integer()) return missing(Kind::number, name);
    const auto wide = value->get<std::int64_t>();
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
        return Error{fmt::format("{}: the argument \"{}\" is out of range", command_, name)};
    }
    return static_cast<int>(wide);
}

Result<bool> JsonArguments::flag(std::string_view name) const {
    const auto* value = member(name);
    if (value == nullptr || !value->is_boolean()) return missing(Kind::flag, name);
    return value->get<bool>();
}

Result<std::string> JsonArguments::text_or(std::string_view name, std::string fallback) const {
    const auto* value = member(name);
    if (value == nullptr) return fallback;
    if (!value->is_string()) return mistyped(Kind::text, name);
    return value->get<std::string>();
}

Result<bool> JsonArguments::flag_or(std::string_view name, bool fallback) const {
    const auto* value = member(name);
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) return mistyped(Kind::flag, name);
    return value->get<bool>();
}

// Cannot fail: an absent member gives an empty object, and one that is not an object becomes empty
// in the constructor. The command name is passed on, so errors about nested arguments still name
// it.
JsonArguments JsonArguments::object_or_empty(std::string_view name) const {
    const auto* value = member(name);
    return JsonArguments(command_, value != nullptr ? *value : nlohmann::json::object());
}

}  // namespace vantrel
