// The document decoding entry (parse_content): its set-up at load.
#pragma once

namespace coder {

// Builds what the decoding entry calls with; false with a Python error.
bool init_decoding();

}  // namespace coder
