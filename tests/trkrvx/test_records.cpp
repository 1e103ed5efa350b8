// Record types, records and record arrays, without any socket.
#include "CoreTypes.h"
#include "TrkRvx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kAllCodes[] = "ALL|7\r\nI|I4\r\nB|CB\r\nM|CM\r\nL|L1\r\nF|F8\r\nY|B1\r\nC|CH32";
enum { fI4, fCB, fCM, fL1, fF8, fB1, fCH32, fCount };

struct TypeHolder {
    RVRType type;
    explicit TypeHolder(const char *text, int32_t number = 7) {
        RVRTypInit(&type);
        EXPECT_EQ(RVRTypSet(&type, number, text), 0) << text;
    }
    ~TypeHolder() { RVRTypFree(&type); }
};

struct RecDeleter {
    void operator()(RVRRec *r) const { RVRRecFree(r); }
};
using Rec = std::unique_ptr<RVRRec, RecDeleter>;

std::string packed(RVRRec *rec) {
    EXPECT_EQ(RVRRecPack(rec, 1, 1), 0);
    uint32_t length = 0;
    const void *body = RVRRecPacked(rec, &length);
    return std::string(static_cast<const char *>(body), length);
}

std::string textOf(const RVRRec *rec, int field) {
    const void *bytes = nullptr;
    uint32_t length = 0;
    if (RVRGetTextRef(field, rec, &bytes, &length) != 0)
        return "<null>";
    return std::string(static_cast<const char *>(bytes), length);
}

// ---- definitions -------------------------------------------------------------

struct DefCase {
    const char *name;
    const char *text;
    int fields;   // -1: refused
};

class TypeDefinition : public ::testing::TestWithParam<DefCase> {};

TEST_P(TypeDefinition, ParsesOrRefuses) {
    const DefCase &c = GetParam();
    RVRType type;
    RVRTypInit(&type);
    const int result = RVRTypSet(&type, 12, c.text);
    if (c.fields < 0) {
        EXPECT_NE(result, 0);
        EXPECT_EQ(RVRTypGet(&type), nullptr);
        EXPECT_EQ(RVRTypFieldCount(&type), -1);
    } else {
        ASSERT_EQ(result, 0);
        EXPECT_EQ(type.Number, 12);
        EXPECT_EQ(RVRTypFieldCount(&type), c.fields);
        char *text = RVRTypGet(&type);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);   // given back exactly
        RVMemFree(text);
    }
    RVRTypFree(&type);
}

const DefCase kDefCases[] = {
    {"None", "_NONE|0", 0},
    {"Result", "_RESULT|3\r\n_Code|I4\r\n_Text|CB\r\n_Data|CB", 3},
    {"EveryCode", kAllCodes, 7},
    {"TypeList", trkrvx::kTypeListDef, 3},
    {"Empty", "", -1},
    {"NoBar", "NAME", -1},
    {"NoCount", "NAME|", -1},
    {"CountNotNumber", "NAME|x", -1},
    {"NegativeCount", "NAME|-1", -1},
    {"MissingField", "NAME|2\r\nA|I4", -1},
    {"ExtraField", "NAME|1\r\nA|I4\r\nB|I4", -1},
    {"TrailingCrLf", "NAME|1\r\nA|I4\r\n", -1},
    {"HeaderTrailingCrLf", "_NONE|0\r\n", -1},
    {"UnknownCode", "NAME|1\r\nA|I8", -1},
    {"LowerCaseCode", "NAME|1\r\nA|i4", -1},
    {"EmptyFieldName", "NAME|1\r\n|I4", -1},
    {"EmptyTypeName", "|0", -1},
    {"TwoBars", "NA|ME|0", -1},
    {"BareLf", "NAME|1\nA|I4", -1},
};
INSTANTIATE_TEST_SUITE_P(Records, TypeDefinition, ::testing::ValuesIn(kDefCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RecordTypes, CoreDefinitionsAllParse) {
    for (int32_t n = 0; n < trkrvx::kCoreTypeCount; ++n) {
        TypeHolder t(trkrvx::kCoreTypeDefs[n], n);
        EXPECT_EQ(t.type.Number, n);
    }
    TypeHolder packet(trkrvx::kCoreTypeDefs[trkrvx::kTypePacket], trkrvx::kTypePacket);
    EXPECT_STREQ(RVRTypName(&packet.type), "_PACKET");
}

// ---- values --------------------------------------------------------------------

struct Values {
    int32_t i4 = std::numeric_limits<int32_t>::min();
    std::string cb = std::string("bin\0ary\xff", 8);
    std::string cm = "SELECT 1";
    int l1 = 1;
    double f8 = -1234.5e-7;
    uint8_t b1 = 0xfe;
    std::string ch32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";   // exactly 32
};

void fill(RVRRec *rec, const Values &v, unsigned nullMask) {
    auto isNull = [&](int f) { return (nullMask >> f) & 1u; };
    for (int f = 0; f < fCount; ++f)
        if (isNull(f)) {
            ASSERT_EQ(RVRSetNull(f, rec), 0);
        }
    if (!isNull(fI4)) {
        ASSERT_EQ(RVRSetAsInt32(fI4, rec, v.i4), 0);
    }
    if (!isNull(fCB)) {
        ASSERT_EQ(RVRSetAsText(fCB, rec, uint32_t(v.cb.size()), v.cb.data()), 0);
    }
    if (!isNull(fCM)) {
        ASSERT_EQ(RVRSetAsText(fCM, rec, uint32_t(v.cm.size()), v.cm.data()), 0);
    }
    if (!isNull(fL1)) {
        ASSERT_EQ(RVRSetAsBool(fL1, rec, v.l1), 0);
    }
    if (!isNull(fF8)) {
        ASSERT_EQ(RVRSetAsDouble(fF8, rec, v.f8), 0);
    }
    if (!isNull(fB1)) {
        ASSERT_EQ(RVRSetAsByte(fB1, rec, v.b1), 0);
    }
    if (!isNull(fCH32)) {
        ASSERT_EQ(RVRSetAsText(fCH32, rec, uint32_t(v.ch32.size()), v.ch32.data()), 0);
    }
}

void expectValues(const RVRRec *rec, const Values &v, unsigned nullMask) {
    for (int f = 0; f < fCount; ++f)
        EXPECT_EQ(RVRIsNull(f, rec), int((nullMask >> f) & 1u)) << "field " << f;
    int32_t i = 0;
    int b = 0;
    double d = 0;
    RVRFieldVal val;
    if (!((nullMask >> fI4) & 1u)) {
        ASSERT_EQ(RVRGetAsInt32(fI4, rec, &i), 0);
        EXPECT_EQ(i, v.i4);
    }
    if (!((nullMask >> fCB) & 1u)) {
        EXPECT_EQ(textOf(rec, fCB), v.cb);
    }
    if (!((nullMask >> fCM) & 1u)) {
        EXPECT_EQ(textOf(rec, fCM), v.cm);
    }
    if (!((nullMask >> fL1) & 1u)) {
        ASSERT_EQ(RVRGetAsBool(fL1, rec, &b), 0);
        EXPECT_EQ(b, v.l1);
    }
    if (!((nullMask >> fF8) & 1u)) {
        ASSERT_EQ(RVRGetAsDouble(fF8, rec, &d), 0);
        EXPECT_EQ(d, v.f8);
    }
    if (!((nullMask >> fB1) & 1u)) {
        ASSERT_EQ(RVRGetField(fB1, rec, &val), 0);
        EXPECT_EQ(val.Kind, rvr_TByte);
        EXPECT_EQ(val.V.b, v.b1);
    }
    if (!((nullMask >> fCH32) & 1u)) {
        EXPECT_EQ(textOf(rec, fCH32), v.ch32);
    }
}

TEST(Records, EveryNullCombinationRoundTrips) {
    TypeHolder t(kAllCodes);
    const Values v;
    for (unsigned mask = 0; mask < (1u << fCount); ++mask) {
        SCOPED_TRACE(mask);
        Rec out(RVRRecNew(&t.type));
        fill(out.get(), v, mask);
        const std::string body = packed(out.get());
        Rec in(RVRRecNew(&t.type));
        ASSERT_EQ(RVRRecInit(in.get(), body.data(), uint32_t(body.size())), 0);
        expectValues(in.get(), v, mask);
    }
}

TEST(Records, NewRecordIsAllNullWithTypeNumber) {
    TypeHolder t(kAllCodes, 42);
    Rec rec(RVRRecNew(&t.type));
    EXPECT_EQ(rec->Hdr.Type, 42);
    EXPECT_EQ(rec->Hdr.ReqId[1], 0u);
    for (int f = 0; f < fCount; ++f)
        EXPECT_EQ(RVRIsNull(f, rec.get()), 1);
    EXPECT_EQ(RVRRecPacked(rec.get(), nullptr), nullptr);   // nothing packed yet
}

TEST(Records, ExtremeValuesRoundTrip) {
    TypeHolder t(kAllCodes);
    Values v;
    v.i4 = std::numeric_limits<int32_t>::max();
    v.f8 = std::numeric_limits<double>::infinity();
    v.cb = "";
    v.cm = std::string(100000, 'x');
    v.l1 = 0;
    v.b1 = 0;
    v.ch32 = "";
    Rec out(RVRRecNew(&t.type));
    fill(out.get(), v, 0);
    const std::string body = packed(out.get());
    Rec in(RVRRecNew(&t.type));
    ASSERT_EQ(RVRRecInit(in.get(), body.data(), uint32_t(body.size())), 0);
    expectValues(in.get(), v, 0);
    EXPECT_EQ(RVRIsNull(fCB, in.get()), 0);   // an empty text is not a null
}

TEST(Records, TextIsTerminatedInsideTheLibrary) {
    TypeHolder t(kAllCodes);
    Rec rec(RVRRecNew(&t.type));
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    ASSERT_EQ(RVRSetAsText(fCB, rec.get(), 3, unterminated), 0);
    const std::string body = packed(rec.get());
    Rec in(RVRRecNew(&t.type));
    ASSERT_EQ(RVRRecInit(in.get(), body.data(), uint32_t(body.size())), 0);
    const char *p = RVRGetTextPtr(fCB, in.get());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    EXPECT_EQ(RVRGetTextPtr(fI4, in.get()), nullptr);    // another kind
    EXPECT_EQ(RVRGetTextPtr(fCM, in.get()), nullptr);    // null
}

TEST(Records, Ch32KeepsAtMost32Bytes) {
    TypeHolder t(kAllCodes);
    Rec rec(RVRRecNew(&t.type));
    const std::string longer(40, 'q');
    ASSERT_EQ(RVRSetAsText(fCH32, rec.get(), uint32_t(longer.size()), longer.data()), 0);
    EXPECT_EQ(textOf(rec.get(), fCH32), std::string(32, 'q'));
}

TEST(Records, GettersReportPositionKindAndNull) {
    TypeHolder t(kAllCodes);
    Rec rec(RVRRecNew(&t.type));
    ASSERT_EQ(RVRSetAsInt32(fI4, rec.get(), 5), 0);
    int32_t out = 77;
    int flag = 77;
    EXPECT_EQ(RVRGetAsInt32(-1, rec.get(), &out), RVX_ERR_PARAM);
    EXPECT_EQ(RVRGetAsInt32(fCount, rec.get(), &out), RVX_ERR_PARAM);
    EXPECT_EQ(RVRGetAsInt32(fCB, rec.get(), &out), RVX_ERR_PARAM);        // wrong kind
    EXPECT_EQ(RVRGetAsBool(fL1, rec.get(), &flag), RVX_ERR_NULLFIELD);    // null
    EXPECT_EQ(out, 77);
    EXPECT_EQ(flag, 77);
    EXPECT_EQ(RVRSetAsInt32(fCB, rec.get(), 1), RVX_ERR_PARAM);
    EXPECT_EQ(RVRSetAsText(fI4, rec.get(), 1, "x"), RVX_ERR_PARAM);
    EXPECT_EQ(RVRSetAsBool(fF8, rec.get(), 1), RVX_ERR_PARAM);
    EXPECT_EQ(RVRSetNull(fCount, rec.get()), RVX_ERR_PARAM);
    EXPECT_EQ(RVRSetAsText(fCB, rec.get(), 0x7fffffff, "x"), RVX_ERR_PARAM);   // over the body limit
    ASSERT_EQ(RVRGetAsInt32(fI4, rec.get(), &out), 0);
    EXPECT_EQ(out, 5);
}

TEST(Records, FieldKindsForTheLog) {
    TypeHolder t(kAllCodes);
    Rec rec(RVRRecNew(&t.type));
    fill(rec.get(), Values(), 0);
    const int kinds[fCount] = {rvr_TInt32, rvr_TBlob, rvr_TMemo, rvr_TBool, rvr_TDouble, rvr_TByte, rvr_TChar};
    for (int f = 0; f < fCount; ++f) {
        RVRFieldVal v;
        ASSERT_EQ(RVRGetField(f, rec.get(), &v), 0);
        EXPECT_EQ(v.Kind, kinds[f]);
        EXPECT_EQ(v.IsNull, 0);
    }
    RVRFieldVal v;
    ASSERT_EQ(RVRGetField(fCM, rec.get(), &v), 0);
    EXPECT_STREQ(v.Text, "SELECT 1");
    EXPECT_EQ(v.TextLen, 8u);
}

// ---- bad bodies ----------------------------------------------------------------

TEST(Records, EveryTruncationOfABodyIsRefused) {
    TypeHolder t(kAllCodes);
    Rec out(RVRRecNew(&t.type));
    fill(out.get(), Values(), 0);
    const std::string body = packed(out.get());
    Rec in(RVRRecNew(&t.type));
    ASSERT_EQ(RVRSetAsInt32(fI4, in.get(), 99), 0);
    for (size_t n = 0; n < body.size(); ++n)
        EXPECT_EQ(RVRRecInit(in.get(), body.data(), uint32_t(n)), RVX_ERR_BADDATA) << n;
    int32_t kept = 0;
    ASSERT_EQ(RVRGetAsInt32(fI4, in.get(), &kept), 0);   // a refused body changes nothing
    EXPECT_EQ(kept, 99);
}

struct BadBody {
    const char *name;
    std::string body;
};

class RecordBadBody : public ::testing::TestWithParam<BadBody> {};

TEST_P(RecordBadBody, IsRefused) {
    TypeHolder t("T|3\r\nA|CB\r\nB|L1\r\nC|CH32");
    Rec rec(RVRRecNew(&t.type));
    const std::string &b = GetParam().body;
    EXPECT_EQ(RVRRecInit(rec.get(), b.data(), uint32_t(b.size())), RVX_ERR_BADDATA);
}

// Null map first (bit set = null), then the fields that are not null.
const BadBody kBadBodies[] = {
    {"TrailingByte", std::string("\x07" "x", 2)},
    {"UnusedNullBitSet", std::string("\x0f", 1)},
    {"TextLengthOverrunsRecord", std::string("\x06" "\xff\xff\xff\xff" "abc", 8)},
    {"TextLengthHuge", std::string("\x06" "\x00\x00\x00\x40", 5)},
    {"BoolNotZeroOrOne", std::string("\x05" "\x02", 2)},
    {"Ch32LengthOver32", std::string("\x03" "\x21", 2) + std::string(33, 'c')},
    {"Ch32LengthOverrunsRecord", std::string("\x03" "\x05" "ab", 4)},
};
INSTANTIATE_TEST_SUITE_P(Records, RecordBadBody, ::testing::ValuesIn(kBadBodies),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- arrays --------------------------------------------------------------------

TEST(RecordArrays, PackAndUnpackKeepOrderAndValues) {
    TypeHolder t(trkrvx::kTypeListDef, 0);
    RVRArr *arr = RVACreate(&t.type);
    ASSERT_NE(arr, nullptr);
    for (int i = 0; i < 3; ++i) {
        Rec rec(RVRRecNew(&t.type));
        const std::string def = "T" + std::to_string(i) + "|0";
        RVRSetAsInt32(0, rec.get(), 7 + i);
        RVRSetAsText(1, rec.get(), uint32_t(def.size()), def.data());
        if (i != 1)
            RVRSetAsBool(2, rec.get(), i);
        ASSERT_EQ(RVARecAddPack(arr, rec.get()), 0);
    }
    void *block = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(RVXArrayPack(arr, &block, &length), 0);
    RVADestroy(arr);

    RVRArr *back = nullptr;
    ASSERT_EQ(RVAUnpack(&t.type, block, length, &back), 0);
    RVMemFree(block);
    ASSERT_EQ(RVACount(back), 3);
    for (int i = 0; i < 3; ++i) {
        Rec rec(RVAGetRec(back, i));
        ASSERT_NE(rec, nullptr);
        int32_t number = 0;
        ASSERT_EQ(RVRGetAsInt32(0, rec.get(), &number), 0);
        EXPECT_EQ(number, 7 + i);
        EXPECT_EQ(textOf(rec.get(), 1), "T" + std::to_string(i) + "|0");
        EXPECT_EQ(RVRIsNull(2, rec.get()), i == 1 ? 1 : 0);
    }
    EXPECT_EQ(RVAGetRec(back, 3), nullptr);
    EXPECT_EQ(RVAGetRec(back, -1), nullptr);
    RVADestroy(back);
}

TEST(RecordArrays, EmptyArrayRoundTrips) {
    TypeHolder t(trkrvx::kTypeListDef, 0);
    RVRArr *arr = RVACreate(&t.type);
    void *block = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(RVXArrayPack(arr, &block, &length), 0);
    RVRArr *back = nullptr;
    ASSERT_EQ(RVAUnpack(&t.type, block, length, &back), 0);
    EXPECT_EQ(RVACount(back), 0);
    RVMemFree(block);
    RVADestroy(arr);
    RVADestroy(back);
}

TEST(RecordArrays, RecordOfAnotherTypeIsRefused) {
    TypeHolder list(trkrvx::kTypeListDef, 0);
    TypeHolder other(kAllCodes);
    RVRArr *arr = RVACreate(&list.type);
    Rec rec(RVRRecNew(&other.type));
    EXPECT_EQ(RVARecAddPack(arr, rec.get()), RVX_ERR_PARAM);
    RVADestroy(arr);
}

class ArrayBadBlock : public ::testing::TestWithParam<BadBody> {};

TEST_P(ArrayBadBlock, IsRefused) {
    TypeHolder t("T|1\r\nA|I4");
    RVRArr *arr = reinterpret_cast<RVRArr *>(0x1);
    const std::string &b = GetParam().body;
    EXPECT_EQ(RVAUnpack(&t.type, b.data(), uint32_t(b.size()), &arr), RVX_ERR_BADDATA);
    EXPECT_EQ(arr, nullptr);
}

const BadBody kBadBlocks[] = {
    {"Empty", ""},
    {"CountTooLarge", std::string("\xff\xff\xff\x0f", 4)},
    {"CountOneNoElement", std::string("\x01\x00\x00\x00", 4)},
    {"ElementOverruns", std::string("\x01\x00\x00\x00" "\x09\x00\x00\x00" "\x00\x01\x02\x03\x04", 13)},
    {"ElementBadBody", std::string("\x01\x00\x00\x00" "\x02\x00\x00\x00" "\x00\x01", 10)},
    {"TrailingBytes", std::string("\x00\x00\x00\x00" "zz", 6)},
};
INSTANTIATE_TEST_SUITE_P(Records, ArrayBadBlock, ::testing::ValuesIn(kBadBlocks),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
