#pragma once
// A fresh directory per test for real database files, removed afterwards.
#include <gtest/gtest.h>

#include <string>

#include "db/db.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

// A complete Get Clips configuration in its stored form, for job rows made in SQL.
inline constexpr const char* kPipelineConfigJson =
    R"({"range":[0,60],"detection":{"genre":"talk","clip_length":[15,60],"prompt":""},"captions":{},)"
    R"("layout":{"ratio":"9:16","mode":"face","quality":"hd"}})";

// A test with a migrated database "brolvek.db" in its own directory.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(dir.path() / "brolvek.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().db.message << opened.error().text;
    database.emplace(std::move(*opened));
  }

  db::Db& db() { return *database; }

  // Runs SQL that must succeed (fixtures and fault injection).
  void exec(const std::string& sql) {
    auto conn = database->lock();
    auto ran = conn.exec_batch(sql);
    ASSERT_TRUE(ran.has_value()) << ran.error().db.message;
  }

  std::int64_t count(const std::string& sql) {
    auto conn = database->lock();
    auto n = conn.query_one(sql, [](const db::Statement& row) { return row.integer(0); });
    EXPECT_TRUE(n.has_value()) << sql;
    return n.value_or(-1);
  }

  TempDir dir{"brolvek-db"};
  std::optional<db::Db> database;
};

}  // namespace test_support
