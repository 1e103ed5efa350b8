# Precompiled headers. Most of a file's compile time goes to parsing the same
# standard, Qt and GoogleTest headers again; each target parses them once.
# Configure with -DTRK_PCH=OFF to check that every file includes what it uses.
option(TRK_PCH "Precompile the common headers of each target" ON)

set(TRK_PCH_STD
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
  <functional> <map> <memory> <mutex> <string> <thread> <vector>
  <fcntl.h> <signal.h> <unistd.h> <sys/socket.h> <sys/stat.h> <sys/types.h> <sys/wait.h>)
set(TRK_PCH_QT
  <QByteArray> <QDateTime> <QDir> <QFile> <QFileInfo> <QHostInfo> <QJsonArray> <QJsonDocument>
  <QJsonObject> <QObject> <QRegularExpression> <QString> <QStringList>)
# The library's Asio parts, with the definitions trkrvx compiles them under.
set(TRK_PCH_ASIO
  <asio/bind_executor.hpp> <asio/buffer.hpp> <asio/error.hpp> <asio/executor_work_guard.hpp>
  <asio/io_context.hpp> <asio/ip/tcp.hpp> <asio/post.hpp> <asio/steady_timer.hpp> <asio/strand.hpp>)

# The dashboard's HTTP server and JSON: the two largest headers of the tree
# (a third of a dashboard test file's compile time).
set(TRK_PCH_WEB <httplib.h> <nlohmann/json.hpp>)

# trk_precompile(<target> [QT] [ASIO] [GTEST] [WEB])
function(trk_precompile target)
  if(NOT TRK_PCH)
    return()
  endif()
  cmake_parse_arguments(P "QT;ASIO;GTEST;WEB" "" "" ${ARGN})
  set(headers ${TRK_PCH_STD})
  if(P_QT)
    list(APPEND headers ${TRK_PCH_QT})
  endif()
  if(P_ASIO)
    list(APPEND headers ${TRK_PCH_ASIO})
  endif()
  if(P_GTEST)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  if(P_WEB)
    list(APPEND headers ${TRK_PCH_WEB})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
