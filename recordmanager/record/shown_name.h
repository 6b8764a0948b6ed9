// shown_name.h - a file name as a message may show it: with every password
// it carries replaced by "***".
//
// A name is shown in messages (the utility's, an application's logs), but
// a server file's name may carry its connection's password, which must
// never be shown:
//   - in a URI ("postgresql://user:secret@host/db?file=f"), the password of
//     its user information, and the value of a password or sslpassword
//     parameter, however its key is spelled (case, %XX escapes);
//   - in key=value form ("host=h password=secret", "password = 'a b'"), the
//     value of a password or sslpassword key, quoted or not.
// Anything else stays as it is. Erring the safe way, a local path that
// merely looks so loses those parts too: a shown name is only for reading.
#ifndef RECFILE_RECORD_SHOWN_NAME_H
#define RECFILE_RECORD_SHOWN_NAME_H

#include <string>

namespace recfile {

std::string ShownName(const std::string& name);

}  // namespace recfile

#endif  // RECFILE_RECORD_SHOWN_NAME_H
