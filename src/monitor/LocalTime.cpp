#include "monitor/LocalTime.h"

#include <ctime>

std::string LocalTimeText()
{
    const std::time_t now = std::time(nullptr);
    struct tm local;
    char text[32] = {0};
    if (localtime_r(&now, &local))
        std::strftime(text, sizeof text, "%Y.%m.%d %H:%M:%S", &local);
    return text;
}
