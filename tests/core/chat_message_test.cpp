/*
 * Tests the chat frame codec. chat_frame_text writes a message as compact JSON in a fixed member
 * order, while dump(chat_message_value(...)) gives the same members in byte-wise key order.
 * parse_chat_message reads a frame back into a ChatMessage or an error. The writer test fixes
 * exact output bytes, and the round-trip test requires that reading a written frame gives an equal
 * message. The last two tests pin which inputs the reader tolerates and require any single fault
 * to reject the whole frame.
 */
#include <gtest/gtest.h>

#include "core/chat/chat_message.hpp"

namespace corvanta {
namespace {

// Fills every required member. The content mixes non-ASCII text with an embedded quote, so the
// expected frames show that only the quote is escaped and the UTF-8 bytes pass through unchanged.
ChatMessage text_message() {
  ChatMessage m;
  m.msgId = "m-1";
  m.type = ChatMessageType::Text;
  m.from = "cv-a";
  m.to = "cv-b";
  m.content = "你好 \"x\"";
  m.timestamp = 1700000000123;
  m.status = "sent";
  return m;
}

TEST(ChatFrame, WriterKeepsDeclaredOrderAndLeavesAbsentFieldsOut) {
  ChatMessage m = text_message();
  EXPECT_EQ(chat_frame_text(m),
            R"({"msgId":"m-1","type":"text","from":"cv-a","to":"cv-b","content":"你好 \"x\"","timestamp":1700000000123,"status":"sent"})");

  // Resetting status makes the writer omit the key entirely rather than write null, and the
  // negative timestamp is written as a plain signed integer.
  m.type = ChatMessageType::Ack;
  m.status.reset();
  m.timestamp = -5;
  EXPECT_EQ(chat_frame_text(m),
            R"({"msgId":"m-1","type":"ack","from":"cv-a","to":"cv-b","content":"你好 \"x\"","timestamp":-5})");

  m.type = ChatMessageType::FileCard;
  m.status = "delivered";
  // fileMetadata is written after status as a nested object whose members also keep their declared
  // order.
  m.fileMetadata = FileMetadata{"f-1", "a.txt", 3, "text/plain"};
  EXPECT_EQ(chat_frame_text(m),
            R"({"msgId":"m-1","type":"file_card","from":"cv-a","to":"cv-b","content":"你好 \"x\"","timestamp":-5,)"
            R"("status":"delivered","fileMetadata":{"fileId":"f-1","fileName":"a.txt","fileSize":3,"fileType":"text/plain"}})");
  // The event payload: same members, byte-wise key order.
  EXPECT_EQ(dump(chat_message_value(m)),
            R"({"content":"你好 \"x\"","fileMetadata":{"fileId":"f-1","fileName":"a.txt","fileSize":3,"fileType":"text/plain"},)"
            R"("from":"cv-a","msgId":"m-1","status":"delivered","timestamp":-5,"to":"cv-b","type":"file_card"})");
}

TEST(ChatFrame, ReaderTakesWhatTheWriterWrites) {
  ChatMessage m = text_message();
  // A fileSize at the largest unsigned 64-bit value checks that the reader takes the full range
  // back without loss.
  m.fileMetadata = FileMetadata{"f", "n", 18446744073709551615ull, "t"};
  auto back = parse_chat_message(chat_frame_text(m));
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, m);
}

TEST(ChatFrame, ReaderAcceptsNullOptionalsUnknownKeysAndSurroundingWhiteSpace) {
  // Holds only the required members, with empty content and a negative timestamp, so writing the
  // parsed message again must reproduce exactly this text and nothing more.
  const std::string base = R"("msgId":"m","type":"typing","from":"a","to":"b","content":"","timestamp":-1)";
  // The first text gives both optional members as null. The second adds leading and trailing white
  // space and unknown keys, one of them with nested arrays and objects.
  for (const std::string& text : {
           "{" + base + R"(,"status":null,"fileMetadata":null})",
           " \t\r\n{" + base + R"(,"localPath":"/x","extra":[1,{"y":2}]})" + "\n ",
       }) {
    auto m = parse_chat_message(text);
    ASSERT_TRUE(m) << text << ": " << m.error().full();
    EXPECT_EQ(m->type, ChatMessageType::Typing);
    EXPECT_EQ(m->timestamp, -1);
    EXPECT_FALSE(m->status);
    EXPECT_FALSE(m->fileMetadata);
    // Re-writing drops the nulls and the unknown keys, because absent optionals and unread keys
    // leave no trace in the parsed message.
    EXPECT_EQ(chat_frame_text(*m), "{" + base + "}");
  }
}

// Each text below must fail as a whole; the reader must not return a partly filled message for any
// of them.
TEST(ChatFrame, ReaderRefusesTheWholeFrameOnTheFirstFault) {
  const std::string fm = R"("fileMetadata":{"fileId":"f","fileName":"n","fileSize":1,"fileType":"t"})";
  for (const std::string& text : {
           std::string(""),
           std::string("  "),
           std::string("[]"),
           std::string("not json"),
           // no timestamp
           std::string(R"({"msgId":"m","type":"text","from":"a","to":"b","content":"c"})"),
           // msgId twice
           std::string(R"({"msgId":"m","msgId":"n","type":"text","from":"a","to":"b","content":"c","timestamp":1})"),
           // type in capitals, and a misspelt one
           std::string(R"({"msgId":"m","type":"TEXT","from":"a","to":"b","content":"c","timestamp":1})"),
           std::string(R"({"msgId":"m","type":"File_card","from":"a","to":"b","content":"c","timestamp":1})"),
           // key in another case counts as unknown, so the required one is missing
           std::string(R"({"MsgId":"m","type":"text","from":"a","to":"b","content":"c","timestamp":1})"),
           // fractional, exponent, quoted and too large time stamps
           std::string(R"({"msgId":"m","type":"text","from":"a","to":"b","content":"c","timestamp":1.5})"),
           std::string(R"({"msgId":"m","type":"text","from":"a","to":"b","content":"c","timestamp":1e3})"),
           std::string(R"({"msgId":"m","type":"text","from":"a","to":"b","content":"c","timestamp":"1"})"),
           std::string(R"({"msgId":"m","type":"text","from":"a","to":"b","content":"c","timestamp":9223372036854775808})"),
           // wrong member types
           std::string(R"({"msgId":1,"type":"text","from":"a","to":"b","content":"c","timestamp":1})"),
           std::string(R"({"msgId":"m","type":"text","from":"a","to":"b","content":"c","timestamp":1,"status":5})"),
           // file metadata without fileType, with a negative size, with a key twice
           std::string(R"({"msgId":"m","type":"file_card","from":"a","to":"b","content":"c","timestamp":1,)"
                       R"("fileMetadata":{"fileId":"f","fileName":"n","fileSize":1}})"),
           std::string(R"({"msgId":"m","type":"file_card","from":"a","to":"b","content":"c","timestamp":1,)"
                       R"("fileMetadata":{"fileId":"f","fileName":"n","fileSize":-1,"fileType":"t"}})"),
           std::string(R"({"msgId":"m","type":"file_card","from":"a","to":"b","content":"c","timestamp":1,)"
                       R"("fileMetadata":{"fileId":"f","fileId":"g","fileName":"n","fileSize":1,"fileType":"t"}})"),
           // a second value after the frame
           std::string(R"({"msgId":"m","type":"text","from":"a","to":"b","content":"c","timestamp":1,)") + fm + "}{}",
       }) {
    // Only failure is checked here, not which error is reported.
    EXPECT_FALSE(parse_chat_message(text)) << text;
  }
}

}  // namespace
}  // namespace corvanta
