/*
 * Checks how a command's JSON arguments are read by type: required ones, optional ones with a
 * fallback, and nested objects. Each reading passes through shown, which turns a value or an error
 * into text, so that one table can compare texts, numbers and booleans. The first test reads
 * members of one object, the second gives the reader values that are not objects.
 */
#include "common/json_arguments.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// Each reading as text: the value, or "error: " and the error's text.
template <class T>
std::string shown(const Result<T>& read) {
    if (!read) return "error: " + read.error().message;
    // Booleans come first because std::to_string would show true as "1". The branches not taken
    // are dropped at compile time, so the last one only has to compile for text.
    if constexpr (std::is_same_v<T, bool>) {
        return *read ? "true" : "false";
    } else if constexpr (std::is_same_v<T, int>) {
        return std::to_string(*read);
    } else {
        return *read;
    }
}

TEST(JsonArguments, ReadsMembersByTypeAndNamesWhatIsWrong) {
    // "level" and "number_text" hold the same digit in different types, to show that nothing is
    // converted. "huge" is 2^32: cut down to 32 bits it would pass as 0.
    const auto arguments = nlohmann::json::parse(R"({
        "path": "/home/a/备份", "level": 3, "flag": true, "nothing": null, "number_text": "3",
        "huge": 4294967296, "options": {"title": "选择", "directory": "yes"}, "not_options": 5})");
    const JsonArguments reader("cmd", arguments);
    struct Case {
        std::string read;
        std::string expected;
    };
    // A required reading gives one message for a missing, null or wrongly typed member. An
    // optional one falls back for missing and null but still reports a wrong type. An object that
    // is missing or of another type reads as empty, so the readings inside it fall back too.
    const Case cases[] = {
        {shown(reader.text("path")), "/home/a/备份"},
        {shown(reader.text("missing")), R"(error: cmd needs the text argument "missing")"},
        {shown(reader.text("nothing")), R"(error: cmd needs the text argument "nothing")"},
        {shown(reader.text("level")), R"(error: cmd needs the text argument "level")"},
        {shown(reader.number("level")), "3"},
        {shown(reader.number("number_text")), R"(error: cmd needs the number argument "number_text")"},
        {shown(reader.number("huge")), R"(error: cmd: the argument "huge" is out of range)"},
        {shown(reader.text_or("missing", "fallback")), "fallback"},
        {shown(reader.text_or("nothing", "fallback")), "fallback"},
        {shown(reader.text_or("level", "fallback")), R"(error: cmd: the argument "level" is not a text)"},
        {shown(reader.flag_or("flag", false)), "true"},
        {shown(reader.flag("flag")), "true"},
        {shown(reader.flag("missing")), R"(error: cmd needs the boolean argument "missing")"},
        {shown(reader.flag("path")), R"(error: cmd needs the boolean argument "path")"},
        {shown(reader.flag_or("missing", true)), "true"},
        {shown(reader.flag_or("path", false)), R"(error: cmd: the argument "path" is not a boolean)"},
        {shown(reader.object_or_empty("options").text_or("title", "")), "选择"},
        {shown(reader.object_or_empty("options").flag_or("directory", false)),
         R"(error: cmd: the argument "directory" is not a boolean)"},
        {shown(reader.object_or_empty("not_options").text_or("title", "none")), "none"},
        {shown(reader.object_or_empty("missing").flag_or("directory", false)), "false"},
    };
    // Counted from 0: case 6 is the number out of range.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].read, cases[i].expected) << "case " << i;
}

TEST(JsonArguments, ArgumentsThatAreNotAnObjectReadAsEmpty) {
    // The text "path" equals the name asked for below, yet must not be taken for a member of that
    // name.
    for (const auto& arguments : {nlohmann::json(nullptr), nlohmann::json("path"), nlohmann::json::array({1})}) {
        const JsonArguments reader("set_folder", arguments);
        EXPECT_EQ(shown(reader.text("path")), R"(error: set_folder needs the text argument "path")") << arguments;
        EXPECT_EQ(shown(reader.text_or("path", "x")), "x") << arguments;
    }
}

}  // namespace
}  // namespace vantrel
