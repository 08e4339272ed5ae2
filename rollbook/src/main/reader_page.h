// The reader page: one HTML document with its style and script inline,
// compiled into the program from reader_page.html and served unchanged.
#ifndef ROLLBOOK_MAIN_READER_PAGE_H_
#define ROLLBOOK_MAIN_READER_PAGE_H_

#include <string_view>

namespace rollbook {

// The bytes of reader_page.html, exactly.
extern const std::string_view kReaderPage;

}  // namespace rollbook

#endif  // ROLLBOOK_MAIN_READER_PAGE_H_
