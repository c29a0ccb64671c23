#pragma once
// A fresh directory per test for real database files, removed afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.hpp"

namespace test_support {

// A complete Get Clips configuration in its stored form, for job rows made in SQL.
inline constexpr const char* kPipelineConfigJson =
    R"({"range":[0,60],"detection":{"genre":"talk","clip_length":[15,60],"prompt":""},"captions":{},)"
    R"("layout":{"ratio":"9:16","mode":"face","quality":"hd"}})";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brolvek-db-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

  TempDir dir;
  std::optional<db::Db> database;
};

}  // namespace test_support
