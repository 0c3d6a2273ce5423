// The sender stand-in (tests/support/sender_standin.cpp) as the panel tests drive it: a fresh
// folder for its records, its control file, and the calls it recorded.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace velmora::testing {

// One line of calls.jsonl: a JSON object that must hold these four keys.
struct SenderCall {
    std::string host;
    std::string var;
    std::string text;
    long long pid = 0;
};

// The variable belongs to the whole process, so a child that inherits the environment sees this
// folder only when started between SetUp and TearDown.
class SenderStandin : public ::testing::Test {
protected:
    void SetUp() override { set_environment("SENDER_STANDIN_DIR", dir.path().string()); }
    void TearDown() override { set_environment("SENDER_STANDIN_DIR", ""); }

    // Replaces the whole file, so lines from an earlier call are gone.
    void control(const std::string& lines) { write_file(dir.path() / "control", lines); }

    // Gives an empty list while the file does not exist. A line that is not a complete JSON
    // object, or lacks a key, throws.
    std::vector<SenderCall> calls() const {
        std::vector<SenderCall> result;
        std::ifstream file(dir.path() / "calls.jsonl", std::ios::binary);
        std::string line;
        while (std::getline(file, line)) {
            const auto record = boost::json::parse(line).as_object();
            result.push_back(SenderCall{std::string(record.at("host").as_string()),
                                        std::string(record.at("var").as_string()),
                                        std::string(record.at("text").as_string()), record.at("pid").as_int64()});
        }
        return result;
    }

    // Built before SetUp and destroyed after TearDown, so the path holds throughout.
    TempDir dir;
};

}  // namespace velmora::testing
