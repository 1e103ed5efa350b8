// The Monitor server's record type table and the Type_List block.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <set>
#include <string>

#include "RVXServer/RVXFault.h"
#include "RVXServer/RecordTypes.h"
#include "core/LibraryMemory.h"
#include "core/LogDebug.h"
#include "monitor/ServiceServer.h"

namespace {

std::string TypeText(const ServiceServer &server, int number)
{
    RVXTypeTable::Entry entry;
    if (!server.TypeLookup(number, &entry))
        return std::string();
    std::unique_ptr<char, RvxMemDeleter> text(RVRTypGet(entry.type));
    return text ? std::string(text.get()) : std::string();
}

// The numbers a Type_List block lists.
std::set<int> ListedNumbers(const ServiceServer &server)
{
    std::vector<uint8_t> block;
    EXPECT_TRUE(server.BuildTypeList(&block));
    RVRType listType;
    RVRTypInit(&listType);
    EXPECT_EQ(RVRTypSet(&listType, 0, kTypeListDef), 0);
    RVRArr *arr = nullptr;
    EXPECT_EQ(RVAUnpack(&listType, block.data(), uint32_t(block.size()), &arr), 0);
    std::set<int> numbers;
    for (int i = 0; arr && i < RVACount(arr); ++i) {
        RVRRec *rec = RVAGetRec(arr, i);
        int32_t number = -1;
        RVRGetAsInt32(0, rec, &number);
        numbers.insert(number);
        // The definition is the one of the table, without a NUL.
        const void *bytes = nullptr;
        uint32_t length = 0;
        RVRGetTextRef(1, rec, &bytes, &length);
        EXPECT_EQ(std::string(static_cast<const char *>(bytes), length), TypeText(server, number));
        RVRRecFree(rec);
    }
    RVADestroy(arr);
    RVRTypFree(&listType);
    return numbers;
}

class TypeTableTest : public ::testing::Test {
protected:
    void SetUp() override { server.TypesPrepare(); }
    ServiceServer server;
};

TEST_F(TypeTableTest, MonitorServerHasSixtyOneTypesInFixedOrder)
{
    EXPECT_EQ(server.TypeCount(), 61);
    EXPECT_EQ(server.TypeCapacity(), 128);
    EXPECT_EQ(TypeText(server, 7),
              "RESULT_SQL|7\r\n_Code|I4\r\n_Text|CB\r\n_Data|CB\r\n_KEY|CM\r\n_POS|I4\r\n_NUM|I4\r\n_ALL|I4");
    EXPECT_EQ(TypeText(server, 60), "EVENT_SUB_NUM|1\r\n_NUM|CB");
    EXPECT_EQ(TypeText(server, 6), "_PACKET|2\r\n_Name|CB\r\n_Data|CB");
    for (int i = 0; i < 61; ++i) {
        if (i != 46) {
            EXPECT_EQ(TypeText(server, i), RvxTypeTable()[i].text) << "type " << i;
        }
    }
}

TEST_F(TypeTableTest, RemoteControlKeepsItsNumberAndListedFields)
{
    // Its header announces two fields but three follow; it must hold number 46.
    RVXTypeTable::Entry entry;
    ASSERT_TRUE(server.TypeLookup(46, &entry));
    EXPECT_STREQ(RVRTypName(entry.type), "REMOTE_CONTROL");
    EXPECT_EQ(RVRTypFieldCount(entry.type), 3);
    EXPECT_EQ(entry.type->Number, 46);
}

TEST_F(TypeTableTest, GrowingPastCapacityKeepsNumbers)
{
    const std::string before8 = TypeText(server, 8);
    for (int i = 61; i < 129; ++i)
        EXPECT_EQ(server.TypesAdd("EXTRA|1\r\n_N|I4"), i);
    EXPECT_EQ(server.TypeCount(), 129);
    EXPECT_EQ(server.TypeCapacity(), 256);
    EXPECT_EQ(TypeText(server, 8), before8);
    EXPECT_EQ(TypeText(server, 60), "EVENT_SUB_NUM|1\r\n_NUM|CB");
}

TEST_F(TypeTableTest, RefusedDefinitionIsAnErrorAndTakesNoNumber)
{
    EXPECT_THROW(server.TypesAdd("no bar here"), RVXFault);
    EXPECT_EQ(server.TypeCount(), 61);
}

QString LogText(const QTemporaryDir &dir)
{
    QFile f(dir.path() + "/TrkService.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST(TypeTableLog, FixedListCorrectionIsSilentAForeignOneIsLogged)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(CLogDebug::_setPath(dir.path()));
    ServiceServer server;
    server.TypesPrepare();
    EXPECT_EQ(server.TypeCount(), 61);
    EXPECT_FALSE(LogText(dir).contains("исправлено по числу полей")) << LogText(dir).toStdString();
    // A definition from elsewhere with the same fault still gets its warning.
    EXPECT_EQ(server.TypesAdd("MISCOUNTED|1\r\n_A|I4\r\n_B|I4"), 61);
    EXPECT_TRUE(LogText(dir).contains("WARNING: RVXServer::TypesAdd() определение типа 61 исправлено по числу полей"))
        << LogText(dir).toStdString();
}

struct WithdrawCase {
    const char *name;
    int number;
    bool accepted;
};

class TypeWithdrawTest : public ::testing::TestWithParam<WithdrawCase> {};

TEST_P(TypeWithdrawTest, OnlyServiceTypesBelowTheCount)
{
    ServiceServer server;
    server.TypesPrepare();
    EXPECT_EQ(server.TypesDel(GetParam().number), GetParam().accepted);
    EXPECT_EQ(server.TypeCount(), 61);
}

INSTANTIATE_TEST_SUITE_P(Numbers, TypeWithdrawTest,
                         ::testing::Values(WithdrawCase{"core0", 0, false}, WithdrawCase{"core5", 5, false},
                                           WithdrawCase{"core6", 6, false}, WithdrawCase{"first7", 7, true},
                                           WithdrawCase{"sub8", 8, true}, WithdrawCase{"last60", 60, true},
                                           WithdrawCase{"count61", 61, false},
                                           WithdrawCase{"negative", -1, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TypeTableTest, WithdrawnTypeLeavesTheListOthersStay)
{
    std::set<int> all = ListedNumbers(server);
    EXPECT_EQ(all.size(), 54u);
    EXPECT_EQ(*all.begin(), 7);
    EXPECT_EQ(*all.rbegin(), 60);
    ASSERT_TRUE(server.TypesDel(8));
    std::set<int> after = ListedNumbers(server);
    EXPECT_EQ(after.count(8), 0u);
    EXPECT_EQ(after.size(), 53u);
    EXPECT_EQ(after.count(9), 1u);
    EXPECT_EQ(TypeText(server, 9), "SUB_PARAM|1\r\n_ARRAY|CB");
}

TEST(TypeLogNames, DigitsWhereNoNameExists)
{
    EXPECT_STREQ(RvxTypeLogName(3), "RVX_TYPE_CHANGE");
    EXPECT_EQ(RvxTypeLogName(13), nullptr);
    EXPECT_EQ(RvxTypeLogName(0), nullptr);
    EXPECT_STREQ(RvxTypeLogName(16), "RVX_TYPE_TAG_BYTE");
}

}  // namespace
