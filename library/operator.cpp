// operator.cpp - the comparison operators: thin names for the filters with
// fixed operator strings.
#include "dbfile.h"

// Turns operator syntax into key searches: an expression such as db >= value compares no objects
// but looks for a record along the current key. The five comparison operators go through
// GetFirstFilter to Find and answer the outcome of that call. The += operator carries on from the
// current position, so a search or other positioning call has to come before it.
int Databasefile::operator<(const char* value) { return GetFirstFilter("< ", value); }
// The argument's type sets how many bytes Find places in the key buffer: 5 as a plain int picks
// this overload and fills four, as int16_t only two, so it must match the key's width.
int Databasefile::operator<(int32_t value) { return GetFirstFilter("< ", value); }
int Databasefile::operator<(int16_t value) { return GetFirstFilter("< ", value); }
int Databasefile::operator<(double value) { return GetFirstFilter("< ", value); }

int Databasefile::operator<=(const char* value) { return GetFirstFilter("<=", value); }
int Databasefile::operator<=(int32_t value) { return GetFirstFilter("<=", value); }
int Databasefile::operator<=(int16_t value) { return GetFirstFilter("<=", value); }
int Databasefile::operator<=(double value) { return GetFirstFilter("<=", value); }

int Databasefile::operator==(const char* value) { return GetFirstFilter("= ", value); }
int Databasefile::operator==(int32_t value) { return GetFirstFilter("= ", value); }
int Databasefile::operator==(int16_t value) { return GetFirstFilter("= ", value); }
int Databasefile::operator==(double value) { return GetFirstFilter("= ", value); }

int Databasefile::operator>(const char* value) { return GetFirstFilter("> ", value); }
int Databasefile::operator>(int32_t value) { return GetFirstFilter("> ", value); }
int Databasefile::operator>(int16_t value) { return GetFirstFilter("> ", value); }
int Databasefile::operator>(double value) { return GetFirstFilter("> ", value); }

int Databasefile::operator>=(const char* value) { return GetFirstFilter(">=", value); }
int Databasefile::operator>=(int32_t value) { return GetFirstFilter(">=", value); }
int Databasefile::operator>=(int16_t value) { return GetFirstFilter(">=", value); }
int Databasefile::operator>=(double value) { return GetFirstFilter(">=", value); }

// Steps first and tests the new key afterwards, so when the answer is 0 because the value no
// longer matches, the position has already moved.
int Databasefile::operator+=(const char* value) { return GetNextFilter("= ", value); }
int Databasefile::operator+=(int32_t value) { return GetNextFilter("= ", value); }
int Databasefile::operator+=(int16_t value) { return GetNextFilter("= ", value); }
int Databasefile::operator+=(double value) { return GetNextFilter("= ", value); }

int Databasefile::operator-=(const char* value) { return GetPreviousFilter("= ", value); }
int Databasefile::operator-=(int32_t value) { return GetPreviousFilter("= ", value); }
int Databasefile::operator-=(int16_t value) { return GetPreviousFilter("= ", value); }
int Databasefile::operator-=(double value) { return GetPreviousFilter("= ", value); }
