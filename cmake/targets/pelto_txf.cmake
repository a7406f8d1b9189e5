# The TXF page-file library: format, streaming codec and compaction merge.
ostrel_library(NAME pelto_txf
  SOURCES
    lib/pelto_txf/format.cpp
    lib/pelto_txf/stream.cpp
    lib/pelto_txf/encode.cpp
    lib/pelto_txf/decode.cpp
    lib/pelto_txf/compaction.cpp
  DEPS ostrel_core PkgConfig::LZ4)

ostrel_test(NAME pelto_txf_test
  SOURCES
    tests/pelto_txf/format_test.cpp
    tests/pelto_txf/codec_test.cpp
    tests/pelto_txf/compaction_test.cpp
  DEPS pelto_txf SQLite::SQLite3)

ostrel_bench(NAME txf_bench
  SOURCES bench/txf/txf_bench.cpp
  DEPS pelto_txf SQLite::SQLite3)
