// The fixed list of record types of the Monitor protocol: numbers, definition
// texts and the names the log prints. The numbers are a wire contract shared
// with every server built on the framework; never reorder this table.
#include "RVXServer/RecordTypes.h"

namespace {

const RvxTypeDef kTypes[] = {
    {0, "_NONE|0", nullptr},
    {1, "_RESULT|3\r\n_Code|I4\r\n_Text|CB\r\n_Data|CB", "RVX_TYPE_RESULT"},
    {2, "_LOGIN|3\r\n_Login|CB\r\n_Password|CB\r\n_AddType|L1", "RVX_TYPE_LOGIN"},
    {3, "_TYPE|2\r\n_Changes|CB\r\n_Data|CB", "RVX_TYPE_CHANGE"},
    {4, "_BLOCK_BEG|0", "RVX_TYPE_BLOCK_BEG"},
    {5, "_BLOCK_END|0", "RVX_TYPE_BLOCK_END"},
    {6, "_PACKET|2\r\n_Name|CB\r\n_Data|CB", "RVX_TYPE_PACKET"},
    {7, "RESULT_SQL|7\r\n_Code|I4\r\n_Text|CB\r\n_Data|CB\r\n_KEY|CM\r\n_POS|I4\r\n_NUM|I4\r\n_ALL|I4", nullptr},
    {8, "SUB_EVENT|1\r\n_ARRAY|CB", "RVX_TYPE_SUB_EVENT"},
    {9, "SUB_PARAM|1\r\n_ARRAY|CB", "RVX_TYPE_SUB_PARAM"},
    {10, "EVENT_SUB|13\r\n_ID|CM\r\n_CODE|I4\r\n_DT|F8\r\n_DTCP|F8\r\n_OBJ|CM\r\n_CAPTION|CM\r\n_COMMENT|CM\r\n_DATA|CB\r\n_USER|CM\r\n_KWIT|L1\r\n_KWITUSER|CM\r\n_KWITTIME|F8\r\n_TEMPLATE_|CM", "RVX_TYPE_EVENT_SUB"},
    {11, "EVENT_NEW|9\r\n_CODE|I4\r\n_DT|F8\r\n_DTCP|F8\r\n_OBJ|CM\r\n_CAPTION|CM\r\n_COMMENT|CM\r\n_DATA|CB\r\n_USER|CM\r\n_TEMPLATE_|CM", "RVX_TYPE_EVENT_NEW"},
    {12, "EVENT_KWIT|4\r\n_ID|CM\r\n_CODE|I4\r\n_KWITUSER|CM\r\n_KWITTIME|F8", "RVX_TYPE_EVENT_KWIT"},
    {13, "EVENT_CODE|4\r\n_CODE|CB\r\n_DTH|F8\r\n_DTL|F8\r\n_OPT|B1", nullptr},
    {14, "EVENT_REQUEST|4\r\n_SQL|CM\r\n_KEY|CM\r\n_POS|I4\r\n_NUM|I4", "RVX_TYPE_EVENT_REQUEST"},
    {15, "EVENT_UPDATE|1\r\n_ARR|CB", "RVX_TYPE_EVENT_UPDATE"},
    {16, "TAG_BYTE|6\r\n_ID|CM\r\n_DT|F8\r\n_VAL|B1\r\n_FLG|I4\r\n_DTCP|F8\r\n_NO_PROC|L1", "RVX_TYPE_TAG_BYTE"},
    {17, "TAG_INTEGER|6\r\n_ID|CM\r\n_DT|F8\r\n_VAL|I4\r\n_FLG|I4\r\n_DTCP|F8\r\n_NO_PROC|L1", "RVX_TYPE_TAG_INTEGER"},
    {18, "TAG_DOUBLE|6\r\n_ID|CM\r\n_DT|F8\r\n_VAL|F8\r\n_FLG|I4\r\n_DTCP|F8\r\n_NO_PROC|L1", "RVX_TYPE_TAG_DOUBLE"},
    {19, "TAG_BLOB|6\r\n_ID|CM\r\n_DT|F8\r\n_VAL|CB\r\n_FLG|I4\r\n_DTCP|F8\r\n_NO_PROC|L1", "RVX_TYPE_TAG_BLOB"},
    {20, "TAG_VALUES|2\r\n_VALUES|CB\r\n_NO_PROC|L1", "RVX_TYPE_TAG_VALUES"},
    {21, "MEAS_BYTE|6\r\n_ID|I4\r\n_DT|F8\r\n_VAL|B1\r\n_FLG|I4\r\n_DTCP|F8\r\n_NO_PROC|L1", "RVX_TYPE_MEAS_BYTE"},
    {22, "MEAS_INTEGER|6\r\n_ID|I4\r\n_DT|F8\r\n_VAL|I4\r\n_FLG|I4\r\n_DTCP|F8\r\n_NO_PROC|L1", "RVX_TYPE_MEAS_INTEGER"},
    {23, "MEAS_DOUBLE|6\r\n_ID|I4\r\n_DT|F8\r\n_VAL|F8\r\n_FLG|I4\r\n_DTCP|F8\r\n_NO_PROC|L1", "RVX_TYPE_MEAS_DOUBLE"},
    {24, "MEAS_BLOB|6\r\n_ID|I4\r\n_DT|F8\r\n_VAL|CB\r\n_FLG|I4\r\n_DTCP|F8\r\n_NO_PROC|L1", "RVX_TYPE_MEAS_BLOB"},
    {25, "MEAS_VALUES|2\r\n_VALUES|CB\r\n_NO_PROC|L1", "RVX_TYPE_MEAS_VALUES"},
    {26, "MEAS_READ0|1\r\n_ID|I4", nullptr},
    {27, "MEAS_READ1|2\r\n_ID|I4\r\n_DT|F8", "RVX_TYPE_MEAS_READ1"},
    {28, "MEAS_READ2|3\r\n_ID|I4\r\n_DTH|F8\r\n_DTL|F8", "RVX_TYPE_MEAS_READ2"},
    {29, "MEAS_READ|1\r\n_DATA|CB", "RVX_TYPE_MEAS_READ"},
    {30, "MEAS_REQUEST|4\r\n_SQL|CM\r\n_KEY|CM\r\n_POS|I4\r\n_NUM|I4", "RVX_TYPE_MEAS_REQUEST"},
    {31, "MEAS_UPDATE|2\r\n_TBL|CM\r\n_ARR|CB", "RVX_TYPE_MEAS_UPDATE"},
    {32, "SQL_REQUEST|4\r\n_SQL|CM\r\n_KEY|CM\r\n_POS|I4\r\n_NUM|I4", "RVX_TYPE_SQL_REQUEST"},
    {33, "SQL_UPDATE|2\r\n_TBL|CM\r\n_ARR|CB", "RVX_TYPE_SQL_UPDATE"},
    {34, "SQL_EXEC|1\r\n_SQL|CM", "RVX_TYPE_SQL_EXEC"},
    {35, "TBL_CREATE|4\r\n_TBLNAME|CM\r\n_TBL|CB\r\n_TABLES|CB\r\n_FIELDS|CB", "RVX_TYPE_TBL_CREATE"},
    {36, "TBL_CHANGE|4\r\n_TBLNAME|CM\r\n_TBL|CB\r\n_TABLES|CB\r\n_FIELDS|CB", "RVX_TYPE_TBL_CHANGE"},
    {37, "TBL_DELETE|1\r\n_TBLNAME|CM", "RVX_TYPE_TBL_DELETE"},
    {38, "FILE_LIST|2\r\n_FOLDER|CM\r\n_FILENAME|CM", "RVX_TYPE_FILE_LIST"},
    {39, "FILE_GET|2\r\n_FOLDER|CM\r\n_FILENAME|CM", "RVX_TYPE_FILE_GET"},
    {40, "FILE_PUT|2\r\n_FOLDER|CM\r\n_FILEDATA|CB", "RVX_TYPE_FILE_PUT"},
    {41, "FILE_DEL|2\r\n_FOLDER|CM\r\n_FILENAME|CM", "RVX_TYPE_FILE_DEL"},
    {42, "CALC_EXEC|2\r\n_FUNCTION|CM\r\n_PARAMS|CB", "RVX_TYPE_CALC_EXEC"},
    {43, "CALC_TRACE|2\r\n_FUNCTION|CM\r\n_PARAMS|CB", "RVX_TYPE_CALC_TRACE"},
    {44, "CALC_DEBUG|2\r\n_FUNCTION|CM\r\n_PARAMS|CB", "RVX_TYPE_CALC_DEBUG"},
    {45, "MANUAL_INPUT|1\r\n_VALUES|CB", "RVX_TYPE_MANUAL_INPUT"},
    {46, "REMOTE_CONTROL|2\r\n_ID|I4\r\n_VAL|L1\r\n_NOBLOCK|CB", "RVX_TYPE_REMOTE_CONTROL"},
    {47, "REPLACE_DUBL|2\r\n_ID|I4\r\n_VAL|I4", nullptr},
    {48, "OPERATION_PERMISSION|1\r\n_OPERATION|CB", "RVX_TYPE_OPERATION_PERMISSION"},
    {49, "IO_XML|1\r\n_ID|I4", "RVX_TYPE_IO_XML"},
    {50, "TAG_SERVICE|8\r\n_ID|CM\r\n_DT|F8\r\n_VAL|F8\r\n_FLG|I4\r\n_DTCP|F8\r\n_COUNT|I4\r\n_IDPER|I4\r\n_ARCH|CH32", "RVX_TYPE_TAG_SERVICE"},
    {51, "MEAS_SERVICE|8\r\n_ID|I4\r\n_DT|F8\r\n_VAL|F8\r\n_FLG|I4\r\n_DTCP|F8\r\n_COUNT|I4\r\n_IDPER|I4\r\n_ARCH|CH32", "RVX_TYPE_MEAS_SERVICE"},
    {52, "MEAS_READM|2\r\n_ID|CB\r\n_DT|CB", nullptr},
    {53, "MEAS_READA|4\r\n_ID|I4\r\n_DTH|F8\r\n_DTL|F8\r\n_CODE|CM", nullptr},
    {54, "TBL_REQUEST|4\r\n_TBL|CM\r\n_FILTER|CM\r\n_POS|I4\r\n_NUM|I4", "RVX_TYPE_TBL_REQUEST"},
    {55, "TBL_UPDATE|2\r\n_TBL|CM\r\n_ARR|CB", "RVX_TYPE_TBL_UPDATE"},
    {56, "MEAS_READ_SERVICE|3\r\n_ID|I4\r\n_DT|F8\r\n_ARCH|CH32", "RVX_TYPE_MEAS_READ_SERVICE"},
    {57, "SRV_SYNCHRO_BEG|0", nullptr},
    {58, "SRV_SYNCHRO_END|1\r\n_COMMIT|L1", nullptr},
    {59, "SUB_EVENT_EXT|2\r\n_TBL|CB\r\n_NUM|I4", nullptr},
    {60, "EVENT_SUB_NUM|1\r\n_NUM|CB", nullptr},
};

static_assert(sizeof(kTypes) / sizeof(kTypes[0]) == RVX_CORE_TYPE_COUNT + RVX_TRK_TYPE_COUNT,
              "seven core and 54 service types");

}  // namespace

const RvxTypeDef *RvxTypeTable()
{
    return kTypes;
}

const char *RvxTypeLogName(int number)
{
    if (number < 0 || number >= RVX_CORE_TYPE_COUNT + RVX_TRK_TYPE_COUNT)
        return nullptr;
    return kTypes[number].logName;
}
