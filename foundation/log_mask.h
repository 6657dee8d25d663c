// Masking of secrets in text that is about to be logged.
#ifndef BREVANTO_FOUNDATION_LOG_MASK_H_
#define BREVANTO_FOUNDATION_LOG_MASK_H_

#include <string>
#include <string_view>
#include <vector>

// Replaces the values of the keys pin, access_pin, ofd_token and
// Authorization (any letter case) with *** wherever they appear as
//   JSON members     "pin":"1234", "pin" : 1234, "pin"\n:\n"1234" (any white
//                    space), \"pin\":\"1234\" (JSON text inside a JSON string,
//                    its white space escaped), "p\u0069n":"1234"; an object
//                    or array value is hidden whole
//   name=value pairs pin=1234&..., p%69n=1234 (up to &, ;, #, a quote, a line
//                    end, and white space except for Authorization)
//   header lines     Authorization: Basic abc (up to the end of the line)
// Masking errs on the side of hiding too much: a value that runs to the end
// of the text is masked whole. Text without these keys is returned as is.
std::string MaskLogSecrets(const std::string& text);

// The same masking of the text `head` followed by `body`, as one text but
// without joining them: appends to `pieces` the masked text as views into
// `head`, `body` and a static mask, in order. For texts of any size (an
// answer of many megabytes is logged without a copy of it).
void MaskLogSecrets(std::string_view head, std::string_view body, std::vector<std::string_view>& pieces);

#endif  // BREVANTO_FOUNDATION_LOG_MASK_H_
