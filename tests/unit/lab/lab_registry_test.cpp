// The lab's registry file: what is saved comes back the same, a damaged
// file is refused whole, and the file is private to its owner.
#include "store/lab_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

LabRegistry sample_registry() {
  LabRegistry registry;
  LabDevice plain_device;
  lab_uid_parse("00:00:00:aa:bb:cc:dd:01", plain_device.uid);
  registry.devices.push_back(plain_device);
  LabDevice secret_device;
  lab_uid_parse("00:00:00:aa:bb:cc:dd:02", secret_device.uid);
  secret_device.has_secret = true;
  secret_device.secret.fill(0x5A);
  secret_device.has_pending = true;
  secret_device.pending.fill(0xC3);
  registry.devices.push_back(secret_device);
  LabAccount account;
  account.name = "maker@example.test";
  account.salt.fill(0x11);
  account.ready_hash.fill(0xE7);
  registry.accounts.push_back(account);
  return registry;
}

void expect_same(const LabRegistry& a, const LabRegistry& b) {
  ASSERT_EQ(a.devices.size(), b.devices.size());
  for (size_t i = 0; i < a.devices.size(); ++i) {
    EXPECT_EQ(a.devices[i].uid, b.devices[i].uid);
    EXPECT_EQ(a.devices[i].has_secret, b.devices[i].has_secret);
    EXPECT_EQ(a.devices[i].secret, b.devices[i].secret);
    EXPECT_EQ(a.devices[i].has_pending, b.devices[i].has_pending);
    EXPECT_EQ(a.devices[i].pending, b.devices[i].pending);
  }
  ASSERT_EQ(a.accounts.size(), b.accounts.size());
  for (size_t i = 0; i < a.accounts.size(); ++i) {
    EXPECT_EQ(a.accounts[i].name, b.accounts[i].name);
    EXPECT_EQ(a.accounts[i].salt, b.accounts[i].salt);
    EXPECT_EQ(a.accounts[i].ready_hash, b.accounts[i].ready_hash);
  }
}

class RegistryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lab_registry_testXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/registry";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  std::string path_;
};

TEST(LabRegistryText, TextFormIsExactAndReadsBack) {
  LabRegistry registry = sample_registry();
  std::string text = lab_registry_text(registry);
  EXPECT_NE(text.find("device 00:00:00:aa:bb:cc:dd:01 - -\n"), std::string::npos);
  std::string secret_line = "device 00:00:00:aa:bb:cc:dd:02 ";
  for (int i = 0; i < 20; ++i) secret_line += "5A";
  secret_line += " ";
  for (int i = 0; i < 20; ++i) secret_line += "C3";
  EXPECT_NE(text.find(secret_line + "\n"), std::string::npos);
  std::string account_line = "account maker@example.test ";
  for (int i = 0; i < 16; ++i) account_line += "11";
  account_line += " ";
  for (int i = 0; i < 20; ++i) account_line += "E7";
  EXPECT_NE(text.find(account_line + "\n"), std::string::npos);

  LabRegistry read;
  std::string error;
  ASSERT_TRUE(lab_registry_parse(text, read, error)) << error;
  expect_same(registry, read);
}

TEST(LabRegistryText, DamagedTextIsRefusedWholeAndChangesNothing) {
  const std::string good = "device 00:00:00:aa:bb:cc:dd:01 - -\n";
  const std::string hash40(40, 'A');
  const std::string hash39(39, 'A');
  const char* cases[] = {
      "device 00:00:00:aa:bb:cc:dd - -\n",
      "device 00:00:00:aa:bb:cc:dd:01 -\n",
      "device 00:00:00:aa:bb:cc:dd:01  - -\n",
      "gadget 00:00:00:aa:bb:cc:dd:01 - -\n",
      "device 00:00:00:aa:bb:cc:dd:01 - -\ndevice 00:00:00:AA:BB:CC:DD:01 - -\n",
      "account bob 00 AA\n",
      "account bob\n",
  };
  for (const char* extra : cases) {
    LabRegistry registry = sample_registry();
    std::string error;
    EXPECT_FALSE(lab_registry_parse(good + extra, registry, error)) << extra;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(registry.devices.size(), 2u) << extra;  // untouched
  }
  // A NUL ends no field: the field with one is damaged, not cut short.
  using namespace std::string_literals;
  for (const std::string& extra : {"device 00:00:00:aa:bb:cc:dd:02\0x - -\n"s,
                                   "device 00:00:00:aa:bb:cc:dd:02 " + hash40 + "\0AB -\n"s,
                                   "device 00:00:00:aa:bb:cc:dd:02 - " + hash40 + "\0\n"s,
                                   "account bob " + std::string(32, '1') + " " + hash40 + "\0\0\n"s}) {
    LabRegistry registry = sample_registry();
    std::string error;
    EXPECT_FALSE(lab_registry_parse(good + extra, registry, error)) << extra.size();
    EXPECT_NE(error.find("registry line 2"), std::string::npos) << error;
    EXPECT_EQ(registry.devices.size(), 2u);  // untouched
  }
  LabRegistry registry;
  std::string error;
  EXPECT_FALSE(lab_registry_parse("device 00:00:00:aa:bb:cc:dd:01 " + hash39 + " -\n", registry, error));
  EXPECT_FALSE(lab_registry_parse(std::string(600, '#') + "\n", registry, error));
  EXPECT_TRUE(lab_registry_parse("# comment\n\r\n" + good + "device 00:00:00:aa:bb:cc:dd:03 " +
                                     hash40 + " -",
                                 registry, error))
      << error;
  EXPECT_EQ(registry.devices.size(), 2u);
}

TEST_F(RegistryFile, SaveAndLoadRoundTripWithPrivateMode) {
  LabRegistry empty;
  std::string error;
  ASSERT_TRUE(lab_registry_load(path_, empty, error)) << error;  // no file yet: empty
  EXPECT_TRUE(empty.devices.empty());

  LabRegistry registry = sample_registry();
  ASSERT_TRUE(lab_registry_save(path_, registry, error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no temporary file left behind

  LabRegistry read;
  ASSERT_TRUE(lab_registry_load(path_, read, error)) << error;
  expect_same(registry, read);
}

TEST_F(RegistryFile, DamagedFileIsNotLoaded) {
  FILE* file = fopen(path_.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs("device 00:00:00:aa:bb:cc:dd:01 - -\ndevice broken\n", file);
  fclose(file);
  LabRegistry registry = sample_registry();
  std::string error;
  EXPECT_FALSE(lab_registry_load(path_, registry, error));
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  EXPECT_EQ(registry.devices.size(), 2u);
}

TEST(LabRegistryNames, AccountNamesArePrintableWithoutSpaces) {
  EXPECT_TRUE(lab_account_name_valid("a"));
  EXPECT_TRUE(lab_account_name_valid(std::string(125, 'n')));
  EXPECT_FALSE(lab_account_name_valid(std::string(126, 'n')));
  EXPECT_FALSE(lab_account_name_valid(""));
  EXPECT_FALSE(lab_account_name_valid("two words"));
  EXPECT_FALSE(lab_account_name_valid("tab\tname"));
  EXPECT_FALSE(lab_account_name_valid("caf\xc3\xa9"));
}

}  // namespace
