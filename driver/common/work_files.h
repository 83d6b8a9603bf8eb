// The work files: the name of every file vorska and vorska-check write in
// the current directory, and the origins of the two build variants.
#pragma once

#include "source/origin_variants.h"

namespace vorska {

// The high build variant is assembled one page above the low one.
constexpr unsigned low_build_page = 0;
constexpr unsigned high_build_page = 1;

constexpr const char* low_variant_path = "1.a";
constexpr const char* high_variant_path = "2.a";
constexpr const char* low_image_path = "1.bin";
constexpr const char* high_image_path = "2.bin";
constexpr const char* low_symbols_path = "1.lst";
constexpr const char* high_symbols_path = "2.lst";
constexpr OriginVariant low_build_variant{low_variant_path, low_build_page};
constexpr OriginVariant high_build_variant{high_variant_path, high_build_page};
constexpr OriginVariant build_variant_pair[] = {low_build_variant, high_build_variant};

// The files of a build, in the order they are removed.
constexpr const char* build_work_files[] = {low_variant_path, high_variant_path, low_image_path,
                                            high_image_path,  low_symbols_path,  high_symbols_path};

// The check's own files begin with this prefix and the run's tag:
// "vorska-check-TAG.src" is its copy of the source, "vorska-check-TAG-PP"
// with the page in two hex digits the files of the assembly at that page.
constexpr const char* check_file_prefix = "vorska-check-";
constexpr const char* source_copy_extension = ".src";
constexpr const char* variant_extension = ".a";
constexpr const char* image_extension = ".bin";
constexpr const char* symbols_extension = ".lst";
constexpr const char* messages_extension = ".log";

}  // namespace vorska
