/*
 * rm_messages.h - the message of every status 0 to 87, in one table that
 * both the record manager (rm_status_message) and the class library
 * (errorarray) are built from, so the two can never tell a status apart.
 *
 * RM_STATUS_MESSAGES(X) expands X(status, "message") once per status, in
 * order from 0. The texts, spelling included, are the record manager's own
 * and are kept exactly: applications compare them. Each fits 40 bytes with
 * its NUL, the width of the class library's table.
 *
 * A build-time header: it is not installed, rm_status_message() is the
 * public way to a message.
 */
#ifndef RECFILE_RM_MESSAGES_H
#define RECFILE_RM_MESSAGES_H

/* The number of statuses with a message: 0 to RM_STATUS_MESSAGE_COUNT - 1. */
#define RM_STATUS_MESSAGE_COUNT 88

/* The longest message with its NUL fits this many bytes. */
#define RM_STATUS_MESSAGE_WIDTH 40

/* clang-format off */
#define RM_STATUS_MESSAGES(X) \
  X(0, "") \
  X(1, "Invalid Operation") \
  X(2, "I/O Error") \
  X(3, "File not Open") \
  X(4, "Key Value not found") \
  X(5, "Duplicate Key Value") \
  X(6, "Invalid Key Number") \
  X(7, "Different Key Number") \
  X(8, "Invalid Positioning") \
  X(9, "End of File") \
  X(10, "Modifiable Key Error") \
  X(11, "Invalid Filename") \
  X(12, "File not found") \
  X(13, "Extendet File error") \
  X(14, "Pre Image Open Error") \
  X(15, "Pre Image I/O Error") \
  X(16, "Expansion Error") \
  X(17, "Close Error") \
  X(18, "Disk Full") \
  X(19, "Unrecoverable Error") \
  X(20, "Record Manager inactive") \
  X(21, "Key Buffer to short") \
  X(22, "Databuffer length") \
  X(23, "Position Block length") \
  X(24, "Page Size Error") \
  X(25, "Create I/O Error") \
  X(26, "Number of Keys") \
  X(27, "Invalid Key Position") \
  X(28, "Invalid Recordlength") \
  X(29, "Invalid Keylength") \
  X(30, "Not a Record Manager File") \
  X(31, "File already extendet") \
  X(32, "Extendet I/O Error") \
  X(33, "Invalid Extension Name") \
  X(34, "Directory Error") \
  X(35, "Transaction Error") \
  X(36, "Transaction is aktive") \
  X(37, "Transaction Control File I/O Error") \
  X(38, "End / Abort Transaction Error") \
  X(39, "Transaction Max File exceedet") \
  X(40, "Operation not allowed") \
  X(41, "Incomplete Accelerated Access") \
  X(42, "Invalid Record Address") \
  X(43, "Null Key Path") \
  X(44, "Inconsistent Key Flags") \
  X(45, "Access to File denied") \
  X(46, "Maximum Open Files") \
  X(47, "Invalid Alternate Sequence") \
  X(48, "Key Type Error") \
  X(49, "Owner already set") \
  X(50, "Invalid Owner") \
  X(51, "Error writing cache") \
  X(52, "Invalid Interface") \
  X(53, "Variable Page Error") \
  X(54, "Autoincrement Error") \
  X(55, "Incomplete Index") \
  X(56, "Expandet Memory Error") \
  X(57, "Compression Buffer to short") \
  X(58, "File already exist") \
  X(59, "Reject count reached") \
  X(60, "Workspace to small") \
  X(61, "Incorrect Descriptor") \
  X(62, "Invalid extended Insertbuffer") \
  X(63, "Filter Limit reached") \
  X(64, "Incorrect File Offset") \
  X(65, "Automatic Transaction Abort") \
  X(66, "Server Routing List to small") \
  X(67, "Wait Error") \
  X(68, "Deadlock deteted") \
  X(69, "Conflict") \
  X(70, "Lock Error") \
  X(71, "Lost Position") \
  X(72, "Read Outside Transaction") \
  X(73, "Record locked") \
  X(74, "File Locked") \
  X(75, "File Table full") \
  X(76, "Handle table full") \
  X(77, "Incompatible Mode Error") \
  X(78, "Redirect device table full") \
  X(79, "Server Error") \
  X(80, "Transaction table full") \
  X(81, "Incompatible locktype") \
  X(82, "Permission error") \
  X(83, "Session no longer valid") \
  X(84, "Communication Environment error") \
  X(85, "Data Message to small") \
  X(86, "Internal Transaction Error") \
  X(87, "Illegal Get Operation Code")
/* clang-format on */

#endif /* RECFILE_RM_MESSAGES_H */
