#include "tool/grant_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/tool/fake_security_calls.h"
#include "tool/process_path_argument.h"

namespace {

using Calls = std::vector<std::string>;

class GrantAccessTest : public ::testing::Test {
protected:
    void SetUp() override { FakeSecurity::current = &fake; }
    void TearDown() override { FakeSecurity::current = nullptr; }

    DWORD Grant(const std::string& path, const std::string& trustee = "S-1-5-18", TRUSTEE_FORM form = TRUSTEE_IS_SID) {
        return GrantDirectoryAccessToLocalSystem(path, SE_FILE_OBJECT, trustee, form, FILE_ALL_ACCESS, GRANT_ACCESS,
                                                 CONTAINER_INHERIT_ACE, FakeSecurity::Calls());
    }

    FakeSecurity fake;
};

TEST_F(GrantAccessTest, TheToolGrantsTheLocalSystemSidFullAccessInheritedByFolders) {
    ProcessPathArgument("C:\\Data\\Folder", FakeSecurity::Calls());

    EXPECT_EQ((Calls{"get", "setEntries", "setNamed", "free descriptor", "free new dacl"}), fake.calls);

    EXPECT_EQ("C:\\Data\\Folder", fake.getPath);
    EXPECT_EQ(SE_FILE_OBJECT, fake.getObjectType);
    EXPECT_EQ(static_cast<SECURITY_INFORMATION>(DACL_SECURITY_INFORMATION), fake.getInformation);
    EXPECT_TRUE(fake.getAskedOnlyForTheDacl);

    EXPECT_EQ(1u, fake.entryCount);
    EXPECT_EQ(0x1F01FFu, fake.entry.grfAccessPermissions);
    EXPECT_EQ(GRANT_ACCESS, fake.entry.grfAccessMode);
    EXPECT_EQ(static_cast<DWORD>(CONTAINER_INHERIT_ACE), fake.entry.grfInheritance);
    EXPECT_EQ(nullptr, fake.entry.Trustee.pMultipleTrustee);
    EXPECT_EQ(NO_MULTIPLE_TRUSTEE, fake.entry.Trustee.MultipleTrusteeOperation);
    EXPECT_EQ(TRUSTEE_IS_SID, fake.entry.Trustee.TrusteeForm);
    EXPECT_EQ(TRUSTEE_IS_UNKNOWN, fake.entry.Trustee.TrusteeType);
    EXPECT_EQ("S-1-5-18", fake.trusteeText);
    EXPECT_EQ(fake.daclInDescriptor, fake.oldDaclSeen) << "merged into the DACL that was read";

    EXPECT_EQ("C:\\Data\\Folder", fake.setPath);
    EXPECT_EQ(SE_FILE_OBJECT, fake.setObjectType);
    EXPECT_EQ(static_cast<SECURITY_INFORMATION>(DACL_SECURITY_INFORMATION), fake.setInformation);
    EXPECT_TRUE(fake.setOnlyTheDacl);
    EXPECT_EQ(fake.newDaclHandedOut, fake.newDaclSeen) << "writes the DACL that was built";
}

TEST_F(GrantAccessTest, ATrusteeByNameIsHandedOverAsItsName) {
    EXPECT_EQ(0u, Grant("C:\\Data", "SYSTEM", TRUSTEE_IS_NAME));
    EXPECT_EQ(TRUSTEE_IS_NAME, fake.entry.Trustee.TrusteeForm);
    EXPECT_EQ("SYSTEM", fake.trusteeText);
}

TEST_F(GrantAccessTest, EachFailureStopsTheLaterCallsAndIsTheResult) {
    const struct {
        const char* name;
        DWORD getResult;
        DWORD setEntriesResult;
        DWORD setNamedResult;
        Calls calls;
    } kCases[] = {
        {"read fails", ERROR_FILE_NOT_FOUND, 0, 0, {"get"}},
        {"merge fails", 0, ERROR_NONE_MAPPED, 0, {"get", "setEntries", "free descriptor"}},
        {"write fails",
         0,
         0,
         ERROR_ACCESS_DENIED,
         {"get", "setEntries", "setNamed", "free descriptor", "free new dacl"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        fake = FakeSecurity();
        fake.getResult = c.getResult;
        fake.setEntriesResult = c.setEntriesResult;
        fake.setNamedResult = c.setNamedResult;
        const DWORD expected = c.getResult ? c.getResult : c.setEntriesResult ? c.setEntriesResult : c.setNamedResult;

        EXPECT_EQ(expected, Grant("C:\\Data"));
        EXPECT_EQ(c.calls, fake.calls);
    }
}

TEST_F(GrantAccessTest, ANullDaclIsLeftAsItIs) {
    // It grants everyone full access already; merging would shut out every other account.
    fake.nullDacl = true;
    EXPECT_EQ(0u, Grant("C:\\Open"));
    EXPECT_EQ((Calls{"get", "free descriptor"}), fake.calls);
}

TEST_F(GrantAccessTest, RefusesEmptyTextsAndOtherTrusteeFormsWithoutACall) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), Grant(""));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), Grant("C:\\Data", ""));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), Grant("C:\\Data", "SYSTEM", TRUSTEE_BAD_FORM));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), Grant("C:\\Data", "x", TRUSTEE_IS_OBJECTS_AND_SID));
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(GrantAccessTest, AMalformedSidIsTheConversionsError) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SID), Grant("C:\\Data", "not a sid"));
    EXPECT_EQ((Calls{"get", "free descriptor"}), fake.calls);
}

TEST(GrantAccessOnTheSystemTest, RunsTheRealCalls) {
    ScratchFolder folder;
    WriteWholeFile(folder.File("file.txt"), "x");
    const struct {
        const char* name;
        std::string path;
        DWORD result;
    } kCases[] = {
        {"existing folder", folder.Path(), ERROR_SUCCESS},
        {"a file", folder.File("file.txt"), ERROR_SUCCESS},
        {"missing", folder.File("missing"), ERROR_FILE_NOT_FOUND},
        {"missing parent", folder.File("missing\\child"), ERROR_PATH_NOT_FOUND},
        {"wildcards", folder.File("*"), ERROR_INVALID_NAME},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, GrantDirectoryAccessToLocalSystem(c.path, SE_FILE_OBJECT, "S-1-5-18", TRUSTEE_IS_SID,
                                                              FILE_ALL_ACCESS, GRANT_ACCESS, CONTAINER_INHERIT_ACE));
    }
}

}  // namespace
