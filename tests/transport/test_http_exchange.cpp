// The HTTP exchange against the stand-in device on 127.0.0.1: connecting, request texts,
// the response reader (header removal, status mapping, capacity), GET and POST.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/xml_thread.h"
#include "error_codes.h"
#include "records/xml_parse.h"
#include "support.h"
#include "transport/qv_socket.h"
#include "transport_test_util.h"

namespace {

using qvtest::bundled_document;
using qvtest::device;
using qvtest::kErrorRows;

struct connect_log {
    std::atomic<int> connects{0};
    std::atomic<int> failures{0};
    std::atomic<int> failure_code{-1};
    std::atomic<int> failure_sub{-99};
};
connect_log connect_calls[QVXML_ID_COUNT_MAX];

void on_connect(int id, void *, int) {
    ++connect_calls[id].connects;
}
void on_connect_failure(int id, void *, int sub, xml_fault_record *error) {
    connect_calls[id].failure_code.store(error->code);
    connect_calls[id].failure_sub.store(sub);
    ++connect_calls[id].failures;
}

// Prepares module `id` with the connection callbacks installed.
void use_module(int id) {
    reset_module(id);
    xml_module[id].settings.callbacks.on_connect = &on_connect;
    xml_module[id].settings.callbacks.on_connect_failure = &on_connect_failure;
    connect_calls[id].connects = 0;
    connect_calls[id].failures = 0;
    connect_calls[id].failure_code = -1;
}

const std::string get_values = "GET /values.xml HTTP/1.0\r\n\r\n";
const std::string get_setup = "GET /setup.xml HTTP/1.0\r\n\r\n";

TEST(ResponseReader, StoresExactlyTheBodyAfterTheEmptyLine) {
    device device;
    ASSERT_TRUE(device.running());
    use_module(11);
    const exchange_result r = exchange(11, device.port(), get_values);
    ASSERT_EQ(r.rc, 0) << r.code;
    EXPECT_EQ(r.body, bundled_document("values.xml"));
    EXPECT_EQ(r.length, static_cast<int>(bundled_document("values.xml").size()));
    EXPECT_TRUE(r.terminated);
    EXPECT_EQ(sockfd[11], -1);
    EXPECT_EQ(connect_calls[11].connects.load(), 1);
    EXPECT_EQ(connect_calls[11].failures.load(), 0);
}

TEST(ResponseReader, ErrorStatusesMapToTheirCodesAndOthersAreAccepted) {
    std::vector<qvtest::http_status_row> cases = qvtest::http_status_rows();
    ASSERT_EQ(cases.size(), 24u);
    for (int accepted : {302, 418, 399, 499, 506}) cases.push_back({accepted, 0, ""});
    // Request n gets the status of case n.
    std::string rules;
    for (size_t n = 0; n < cases.size(); ++n)
        rules += std::to_string(n + 1) + " status " + std::to_string(cases[n].status) + ";";
    device device({"--scenario", rules});
    ASSERT_TRUE(device.running());
    for (const qvtest::http_status_row &c : cases) {
        use_module(12);
        const exchange_result r = exchange(12, device.port(), get_values);
        if (c.code != 0) {
            EXPECT_EQ(r.rc, -1) << c.status;
            EXPECT_EQ(r.code, c.code) << c.status;
            EXPECT_STREQ(xml_fault[12].message, c.message);
        } else {
            EXPECT_EQ(r.rc, 0) << c.status;
            EXPECT_EQ(r.body, bundled_document("values.xml")) << c.status;
        }
    }
}

TEST(ResponseReader, RefusedCredentialsGiveCode48AndNoBody) {
    device device({"--auth", "admin:secret"});
    ASSERT_TRUE(device.running());
    use_module(13);
    const exchange_result r = exchange(13, device.port(), get_setup);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.code, QV_E_HTTP_401);
    EXPECT_EQ(r.length, 0);
    EXPECT_STREQ(xml_fault[13].message, kErrorRows[QV_E_HTTP_401].message);
    EXPECT_EQ(xml_fault[13].errno_value, 0);  // no stale errno of an earlier system call
}

TEST(ResponseReader, CapacityCountsTheTerminatingNul) {
    device device;
    ASSERT_TRUE(device.running());
    use_module(14);
    const int size = static_cast<int>(bundled_document("values.xml").size());
    exchange_result r = exchange(14, device.port(), get_values, size + 1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.length, size);
    r = exchange(14, device.port(), get_values, size);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.code, 12);
}

TEST(ResponseReader, BodyOf255999BytesFitsAnd256000DoNot) {
    qvtest::temp_dir dir;
    for (int size : {255999, 256000, 300000}) {
        std::string body = "<Root>";
        body.append(static_cast<size_t>(size) - 13, 'a');
        body += "</Root>";
        ASSERT_EQ(body.size(), static_cast<size_t>(size));
        ASSERT_TRUE(qvtest::write_file(dir.file("body.xml"), body));
        device device({"--values", dir.file("body.xml"), "--drip", "65536:0"});
        ASSERT_TRUE(device.running());
        use_module(15);
        const exchange_result r = exchange(15, device.port(), get_values);
        if (size < QVXML_BUFFER_SIZE) {
            ASSERT_EQ(r.rc, 0) << size;
            EXPECT_EQ(r.body, body);
            EXPECT_TRUE(r.terminated);
        } else {
            EXPECT_EQ(r.rc, -1) << size;
            EXPECT_EQ(r.code, 12) << size;
        }
    }
}

TEST(ResponseReader, OversizedDocumentFailsWithCode12) {
    device device({"--oversize"});
    ASSERT_TRUE(device.running());
    use_module(16);
    const exchange_result r = exchange(16, device.port(), get_setup);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.code, 12);
}

TEST(ResponseReader, HeaderInThreePiecesIsRemovedWhole) {
    // Pieces: the status line; the other lines and the CR of the empty line; LF and body.
    device device({"--split-header", "150"});
    ASSERT_TRUE(device.running());
    use_module(17);
    const exchange_result r = exchange(17, device.port(), get_setup);
    ASSERT_EQ(r.rc, 0) << r.code;
    EXPECT_EQ(r.body, bundled_document("setup.xml"));
}

TEST(ResponseReader, StatusOfASplitHeaderIsReadFromTheResponse) {
    device device({"--split-header", "150", "--status", "403"});
    ASSERT_TRUE(device.running());
    use_module(17);
    const exchange_result r = exchange(17, device.port(), get_setup);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.code, 50);
}

std::string with_crlf(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST(ResponseReader, CrLfDocumentInManyChunksArrivesByteForByte) {
    // The document holds empty lines, so several chunks contain CR LF CR LF of their own.
    const std::string expected = with_crlf(bundled_document("setup.xml"));
    ASSERT_NE(expected.find("\r\n\r\n"), std::string::npos);
    device device({"--crlf", "--drip", "700:15"});
    ASSERT_TRUE(device.running());
    use_module(18);
    const exchange_result r = exchange(18, device.port(), get_setup);
    ASSERT_EQ(r.rc, 0) << r.code;
    EXPECT_EQ(r.body, expected);
}

TEST(ResponseReader, ResponseEndingInsideItsHeaderFailsWith46) {
    device device({"--scenario", "1 close-in-header; 2 garbage"});
    ASSERT_TRUE(device.running());
    for (const char *mode : {"close-in-header", "garbage"}) {
        use_module(19);
        const exchange_result r = exchange(19, device.port(), get_values);
        EXPECT_EQ(r.rc, -1) << mode;
        EXPECT_EQ(r.code, QV_E_HTTP_NO_HEADER) << mode;
        EXPECT_STREQ(xml_fault[19].message, kErrorRows[QV_E_HTTP_NO_HEADER].message);
    }
}

TEST(ResponseReader, ResponseCutShortOfItsContentLengthFailsWith34) {
    device device({"--close-in-body"});
    ASSERT_TRUE(device.running());
    use_module(20);
    const exchange_result r = exchange(20, device.port(), get_values);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(xml_fault[20].code, 34);
    EXPECT_EQ(r.body, "");
}

TEST(ResponseReader, BodyEndsWhereTheDeviceClosesUnlessContentLengthSaysMore) {
    const struct {
        const char *response;
        int rc;
        const char *body;
    } cases[] = {
        // Without Content-Length the body is everything up to the close (HTTP/1.0).
        {"HTTP/1.0 200 OK\r\n\r\n<?xml?><Ro", 0, "<?xml?><Ro"},
        // Announced and delivered: complete; the field name is matched without regard to case.
        {"HTTP/1.0 200 OK\r\ncontent-LENGTH:  4\r\n\r\nabcd", 0, "abcd"},
        // Announced but cut short: no document.
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabcd", -1, ""},
    };
    qvtest::temp_dir dir;
    std::string rules;
    for (size_t n = 0; n < std::size(cases); ++n) {
        const std::string file = dir.file("response-" + std::to_string(n));
        ASSERT_TRUE(qvtest::write_file(file, cases[n].response));
        rules += std::to_string(n + 1) + " send " + file + ";";
    }
    device device({"--scenario", rules});
    ASSERT_TRUE(device.running());
    for (const auto &c : cases) {
        use_module(22);
        const exchange_result r = exchange(22, device.port(), get_values);
        EXPECT_EQ(r.rc, c.rc) << c.response;
        EXPECT_EQ(r.body, c.body);
        if (c.rc != 0) {
            EXPECT_EQ(r.code, QV_E_RECV);
            EXPECT_EQ(r.length, 0);
        }
    }
}

TEST(Connect, NothingListeningFailsWith28AndTheFailureCallback) {
    use_module(21);
    char address[16] = "127.0.0.1";
    EXPECT_EQ(xml_socket_create(21, 3, address, "", qvtest::closed_port()), -1);
    EXPECT_EQ(xml_fault[21].code, 28);
    EXPECT_EQ(connect_calls[21].failures.load(), 1);
    EXPECT_EQ(connect_calls[21].failure_code.load(), 28);
    EXPECT_EQ(connect_calls[21].failure_sub.load(), 3);
    EXPECT_EQ(connect_calls[21].connects.load(), 0);
    EXPECT_EQ(sockfd[21], -1);
}

TEST(Connect, PortOutsideSixteenBitsIsRefusedNotWrapped) {
    device device;
    ASSERT_TRUE(device.running());
    for (int port : {device.port() + 65536, -1, 65536, -65536 + device.port()}) {
        use_module(22);
        char address[16] = "127.0.0.1";
        EXPECT_EQ(xml_socket_create(22, -1, address, "", port), -1) << port;
        EXPECT_EQ(xml_fault[22].code, 28) << port;
        EXPECT_EQ(connect_calls[22].failures.load(), 1) << port;
        EXPECT_EQ(sockfd[22], -1);
    }
    EXPECT_EQ(device.log(), "");  // no connection ever reached the device
}

TEST(Connect, EmptyOrInvalidAddressFailsWith28AndTheFailureCallback) {
    device device;
    ASSERT_TRUE(device.running());
    for (const char *text : {"", "not an address", "300.1.2.3"}) {
        use_module(23);
        char address[16];
        std::strcpy(address, text);
        EXPECT_EQ(xml_socket_create(23, 7, address, "", device.port()), -1) << text;
        EXPECT_EQ(xml_fault[23].code, 28) << text;
        EXPECT_EQ(connect_calls[23].failures.load(), 1) << text;
        EXPECT_EQ(connect_calls[23].failure_sub.load(), 7);
    }
}

int test_resolver(const char *name, in_addr *address) {
    if (std::strcmp(name, "unit.test") != 0) return -1;
    address->s_addr = htonl(INADDR_LOOPBACK);
    return 0;
}

TEST(Connect, HostNamesResolveThroughTheSeam) {
    const qv_resolver before = qv_socket_set_resolver(&test_resolver);
    device device;
    ASSERT_TRUE(device.running());

    use_module(24);
    char address[16] = "10.9.8.7";
    EXPECT_EQ(xml_socket_create(24, -1, address, "no-such-host.test", device.port()), -1);
    EXPECT_EQ(xml_fault[24].code, 89);
    EXPECT_STREQ(xml_fault[24].message, kErrorRows[QV_E_RESOLVE].message);
    EXPECT_STREQ(address, "");
    EXPECT_EQ(connect_calls[24].failures.load(), 1);
    EXPECT_EQ(connect_calls[24].failure_code.load(), 89);

    use_module(24);
    EXPECT_EQ(xml_socket_create(24, -1, address, "unit.test", device.port()), 0);
    EXPECT_STREQ(address, "127.0.0.1");
    EXPECT_EQ(connect_calls[24].connects.load(), 1);
    xml_socket_close(24);
    qv_socket_set_resolver(before);
}

// A resolver whose system call failed (too many open files).
int failing_resolver(const char *, in_addr *) {
    errno = EMFILE;
    return -1;
}

// The errno of a fault record: the failed system call's, or 0 for what the library found
// itself. Every row starts with a stale errno (as a non-blocking connect leaves it), which
// must never show in the record.
TEST(FaultErrno, SystemFailuresKeepTheirErrnoAndOwnFindingsRecordZero) {
    // One unit, one misbehaviour per request, in the order of the rows that reach it.
    device unit({"--scenario", "1 status 404; 2 oversize; 3 garbage; 4 close-in-body"});
    ASSERT_TRUE(unit.running());
    const auto connect_to = [](int id, const char *text, const char *host, int port) {
        char address[16];
        std::strcpy(address, text);
        xml_socket_create(id, -1, address, host, port);
        xml_socket_close(id);
    };
    struct row {
        const char *name;
        std::function<void(int id)> run;
        int code;
        int error;
    };
    const row rows[] = {
        {"connection refused", [&](int id) { connect_to(id, "127.0.0.1", "", qvtest::closed_port()); }, 28,
         ECONNREFUSED},
        {"port out of range", [&](int id) { connect_to(id, "127.0.0.1", "", 70000); }, 28, 0},
        {"address not valid", [&](int id) { connect_to(id, "300.1.2.3", "", 80); }, 28, 0},
        {"no such name",
         [&](int id) {
             const qv_resolver before = qv_socket_set_resolver(&test_resolver);
             connect_to(id, "", "no-such-host.test", 80);
             qv_socket_set_resolver(before);
         },
         89, 0},
        {"resolver's system call failed",
         [&](int id) {
             const qv_resolver before = qv_socket_set_resolver(&failing_resolver);
             connect_to(id, "", "unit.test", 80);
             qv_socket_set_resolver(before);
         },
         89, EMFILE},
        {"send without a socket", [](int id) { xml_socket_write(id, "x", 1); }, 35, 0},
        {"read without a socket",
         [](int id) {
             char buffer[16];
             int length = sizeof buffer;
             xml_socket_read(id, buffer, &length);
         },
         34, 0},
        {"HTTP error status", [&](int id) { exchange(id, unit.port(), get_values); }, 51, 0},
        {"body over the buffer", [&](int id) { exchange(id, unit.port(), get_values); }, 12, 0},
        {"no header", [&](int id) { exchange(id, unit.port(), get_values); }, 46, 0},
        {"body cut short of its Content-Length",
         [&](int id) { exchange(id, unit.port(), get_values); }, 34, 0},
    };
    for (const row &r : rows) {
        use_module(27);
        errno = EINPROGRESS;
        r.run(27);
        EXPECT_EQ(xml_fault[27].code, r.code) << r.name;
        EXPECT_EQ(xml_fault[27].errno_value, r.error) << r.name;
        char text[256];
        EXPECT_STREQ(xml_fault[27].errno_text, strerror_r(r.error, text, sizeof text)) << r.name;
    }
}

TEST(Send, ClosedPeerIsAnErrorNotASignal) {
    qvtest::loopback_listener listener;
    ASSERT_GT(listener.port(), 0);
    use_module(25);
    char address[16] = "127.0.0.1";
    ASSERT_EQ(xml_socket_create(25, -1, address, "", listener.port()), 0);
    const int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    const linger reset{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(peer);  // the peer resets the connection
    usleep(100000);
    const std::string data(1 << 20, 'p');
    EXPECT_EQ(xml_socket_write(25, data.data(), static_cast<int>(data.size())), -1);
    EXPECT_EQ(xml_fault[25].code, 35);
    // The failed send's own errno.
    EXPECT_TRUE(xml_fault[25].errno_value == ECONNRESET || xml_fault[25].errno_value == EPIPE)
        << xml_fault[25].errno_value;
    xml_socket_close(25);
}

TEST(Send, NoSocketOrBadLengthFailsAt35) {
    use_module(26);
    EXPECT_EQ(xml_socket_write(26, "x", 1), -1);
    EXPECT_EQ(xml_fault[26].code, 35);
    int length = 100;
    char buffer[100];
    EXPECT_EQ(xml_socket_read(26, buffer, &length), -1);
    EXPECT_EQ(xml_fault[26].code, 34);
    EXPECT_EQ(length, 0);
}

// ---- GET and POST with the parser --------------------------------------------------------

struct get_outcome {
    int rc;
    int length;
    int code;
};

get_outcome do_get(int id, int port, int kind, const char *user = "", const char *password = "") {
    std::strcpy(xml_module[id].settings.get_user, user);
    std::strcpy(xml_module[id].settings.get_password, password);
    std::unique_ptr<char[]> buffer(new char[QVXML_BUFFER_SIZE]);
    int length = QVXML_BUFFER_SIZE;
    char address[16] = "127.0.0.1";
    get_outcome o;
    o.rc = get_xml(id, address, "", port, buffer.get(), &length, kind, -1);
    o.length = length;
    o.code = xml_fault[id].code;
    return o;
}

TEST(Get, ValuesAreFetchedAndParsed) {
    device device;
    ASSERT_TRUE(device.running());
    use_module(31);
    const get_outcome o = do_get(31, device.port(), 0);
    ASSERT_EQ(o.rc, 0) << o.code;
    EXPECT_EQ(o.length, static_cast<int>(bundled_document("values.xml").size()));
    ASSERT_NE(p_kyvern_values[31], nullptr);
    EXPECT_NE(std::strstr(p_kyvern_values[31]->Agent_Title, "Kyvern"), nullptr);
    EXPECT_EQ(p_kyvern_values_entry_count[31]->SenSet, 5);
    EXPECT_EQ(sockfd[31], -1);
    EXPECT_EQ(device.captured(1), "GET /values.xml HTTP/1.0\r\n\r\n");
}

TEST(Get, RequestTextsAndAuthorization) {
    device device;
    ASSERT_TRUE(device.running());
    use_module(32);
    // Values are never authorized.
    ASSERT_EQ(do_get(32, device.port(), 0, "admin", "secret").rc, 0);
    EXPECT_EQ(device.captured(1), "GET /values.xml HTTP/1.0\r\n\r\n");
    // An empty user sends no Authorization header, whatever the password.
    ASSERT_EQ(do_get(32, device.port(), 1, "", "secret").rc, 0);
    EXPECT_EQ(device.captured(2), "GET /setup.xml HTTP/1.0\r\n\r\n");
    ASSERT_EQ(do_get(32, device.port(), 1, "Aladdin", "open sesame").rc, 0);
    EXPECT_EQ(
        device.captured(3),
        "GET /setup.xml HTTP/1.0\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
    // An empty password still sends the user and the colon.
    ASSERT_EQ(do_get(32, device.port(), 1, "admin", "").rc, 0);
    EXPECT_EQ(device.captured(4),
              "GET /setup.xml HTTP/1.0\r\nAuthorization: Basic YWRtaW46\r\n\r\n");
    // The longest request: 99-character user and password.
    const std::string user(99, 'u'), password(99, 'p');
    ASSERT_EQ(do_get(32, device.port(), 1, user.c_str(), password.c_str()).rc, 0);
    EXPECT_EQ(device.captured(5).size(), 318u);
    EXPECT_NE(device.log().find("request_bytes=318"), std::string::npos);
}

TEST(Get, DeviceEntryUsesItsOwnCredentials) {
    device device({"--auth", "dev:pw"});
    ASSERT_TRUE(device.running());
    use_module(33);
    auto entry = std::make_unique<xml_submodule_state>();
    std::memset(&entry->settings, 0, sizeof entry->settings);
    std::strcpy(entry->settings.get_user, "dev");
    std::strcpy(entry->settings.get_password, "pw");
    modules_list[33].sub[4] = entry.get();
    std::unique_ptr<char[]> buffer(new char[QVXML_BUFFER_SIZE]);
    int length = QVXML_BUFFER_SIZE;
    char address[16] = "127.0.0.1";
    EXPECT_EQ(get_xml(33, address, "", device.port(), buffer.get(), &length, 1, 4), 0)
        << xml_fault[33].code;
    modules_list[33].sub[4] = nullptr;
    // The module's own (empty) credentials are refused.
    const get_outcome o = do_get(33, device.port(), 1);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.code, 48);
    EXPECT_EQ(o.length, 0);
}

TEST(Get, StoppedModuleDoesNothing) {
    device device;
    ASSERT_TRUE(device.running());
    use_module(34);
    xml_except(34, 7);
    xml_module[34].state.store(0);
    const get_outcome o = do_get(34, device.port(), 0);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.length, 0);
    EXPECT_EQ(o.code, 7);  // nothing recorded
    EXPECT_EQ(device.log(), "");
}

std::atomic<int> send_callbacks{0};
std::atomic<int> send_failed{0};
void on_send(int, void *, int, kyvern_setup *setup, kyvern_setup_entry_count *) {
    ++send_callbacks;
    if (setup == nullptr) ++send_failed;
}

TEST(Post, SwitchesAnOutputAndParsesTheReply) {
    device device({"--auth", "admin:secret"});
    ASSERT_TRUE(device.running());
    use_module(35);
    xml_module[35].settings.callbacks.on_send_setup = &on_send;
    qvxml_settings settings{};
    std::strcpy(settings.set_user, "admin");
    std::strcpy(settings.set_password, "secret");
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Root>\n<BinaryOutSet>\n<Entry>\n"
        "<ID>151</ID>\n<Value>1</Value>\n</Entry>\n</BinaryOutSet>\n</Root>\n";
    std::unique_ptr<char[]> request(new char[QVXML_BUFFER_SIZE]);
    ASSERT_EQ(cp_auth_and_xml2buffer(35, doc.data(), static_cast<int>(doc.size()), &settings,
                                     request.get()),
              0)
        << xml_fault[35].code;
    const std::string text = request.get();
    EXPECT_EQ(text.rfind("POST /setup.xml HTTP/1.0\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n"
                         "Content-Type: text/xml\r\nContent-Length: ",
                         0),
              0u);

    std::unique_ptr<char[]> reply(new char[QVXML_BUFFER_SIZE]);
    int length = 0;
    char address[16] = "127.0.0.1";
    send_callbacks = 0;
    ASSERT_EQ(
        send_xml_file(35, -1, address, "", device.port(), request.get(), reply.get(), &length), 0)
        << xml_fault[35].code;
    EXPECT_EQ(send_callbacks.load(), 0);  // success is reported by the worker
    EXPECT_EQ(device.captured(1), text);
    EXPECT_NE(device.log().find("outputs=151:1"), std::string::npos);
    ASSERT_NE(p_kyvern_setup[35], nullptr);
    ASSERT_GT(p_kyvern_setup_entry_count[35]->BinaryOutSet, 0);
    EXPECT_STREQ(p_kyvern_setup[35]->BinaryOutSet_Entry_ID[0], "151");
    EXPECT_STREQ(p_kyvern_setup[35]->BinaryOutSet_Entry_Value[0], "1");
}

TEST(Post, ConnectFailureRunsTheFailedSendCallback) {
    use_module(36);
    xml_module[36].settings.callbacks.on_send_setup = &on_send;
    send_callbacks = 0;
    send_failed = 0;
    std::unique_ptr<char[]> reply(new char[QVXML_BUFFER_SIZE]);
    int length = 0;
    char address[16] = "127.0.0.1";
    EXPECT_EQ(send_xml_file(36, -1, address, "", qvtest::closed_port(),
                            "POST /setup.xml HTTP/1.0\r\n\r\n", reply.get(), &length),
              -1);
    EXPECT_EQ(xml_fault[36].code, 28);
    EXPECT_EQ(send_callbacks.load(), 1);
    EXPECT_EQ(send_failed.load(), 1);
    EXPECT_EQ(connect_calls[36].failures.load(), 1);
    EXPECT_EQ(xml_module[36].last_failed, 1);
}

TEST(Post, ErrorStatusRunsTheFailedSendCallback) {
    device device({"--auth", "admin:secret"});
    ASSERT_TRUE(device.running());
    use_module(37);
    xml_module[37].settings.callbacks.on_send_setup = &on_send;
    send_callbacks = 0;
    send_failed = 0;
    std::unique_ptr<char[]> reply(new char[QVXML_BUFFER_SIZE]);
    int length = 0;
    char address[16] = "127.0.0.1";
    EXPECT_EQ(send_xml_file(37, -1, address, "", device.port(),
                            "POST /setup.xml HTTP/1.0\r\nContent-Length: 0\r\n\r\n", reply.get(),
                            &length),
              -1);
    EXPECT_EQ(xml_fault[37].code, 48);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(send_failed.load(), 1);
}

TEST(PostBuilder, CopiesExactlyTheGivenLengthOfAnUnterminatedText) {
    const std::string doc = "<?xml version=\"1.0\"?>\n<Root>\n<Info>1</Info>\n</Root>\n";
    // A heap block of exactly the document's bytes, no terminator after it.
    std::unique_ptr<char[]> exact(new char[doc.size()]);
    std::memcpy(exact.get(), doc.data(), doc.size());
    use_module(38);
    qvxml_settings settings{};
    std::unique_ptr<char[]> request(new char[QVXML_BUFFER_SIZE]);
    ASSERT_EQ(cp_auth_and_xml2buffer(38, exact.get(), static_cast<int>(doc.size()), &settings,
                                     request.get()),
              0);
    const std::string text = request.get();
    EXPECT_EQ(
        text.rfind("POST /setup.xml HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: ", 0),
        0u);
    const size_t body_at = text.find("\r\n\r\n") + 4;
    const std::string body = text.substr(body_at);
    EXPECT_NE(text.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(body.find("<Info>1</Info>"), std::string::npos);
}

TEST(PostBuilder, RequestThatWouldNotFitItsBufferIsRefusedWith12) {
    // A document that fits the buffer with a short header but not with the longest
    // authorization line.
    std::string doc = "<Root>\n";
    while (doc.size() < QVXML_BUFFER_SIZE - 39 - 200) doc += "<Info>1</Info>\n";
    doc += "</Root>\n";
    use_module(39);
    qvxml_settings settings{};
    std::unique_ptr<char[]> request(new char[QVXML_BUFFER_SIZE + 64]);
    std::memset(request.get() + QVXML_BUFFER_SIZE, '#', 64);
    ASSERT_EQ(cp_auth_and_xml2buffer(39, doc.data(), static_cast<int>(doc.size()), &settings,
                                     request.get()),
              0)
        << xml_fault[39].code;
    EXPECT_LT(std::strlen(request.get()), static_cast<size_t>(QVXML_BUFFER_SIZE));

    std::memset(settings.set_user, 'u', 99);
    std::memset(settings.set_password, 'p', 99);
    EXPECT_EQ(cp_auth_and_xml2buffer(39, doc.data(), static_cast<int>(doc.size()), &settings,
                                     request.get()),
              -1);
    EXPECT_EQ(xml_fault[39].code, 12);
    EXPECT_EQ(request[0], '\0');
    EXPECT_EQ(std::string(request.get() + QVXML_BUFFER_SIZE, 64), std::string(64, '#'));
    EXPECT_EQ(cp_auth_and_xml2buffer(39, doc.data(), -1, &settings, request.get()), -1);
    EXPECT_EQ(xml_fault[39].code, 12);
}

}  // namespace

namespace {

TEST(PostBuilder, SetupRecordIsWrittenFilteredAndPosted) {
    // A record as a GET of the bundled setup document leaves it.
    std::string doc = bundled_document("setup.xml");
    use_module(40);
    {
        xml_lock parse_lock(0);
        ASSERT_EQ(xml_parse(40, doc.data(), static_cast<int>(doc.size()), 1), 0);
    }
    ASSERT_NE(p_kyvern_setup[40], nullptr);
    qvxml_settings settings{};
    std::strcpy(settings.set_user, "admin");
    std::unique_ptr<char[]> request(new char[QVXML_BUFFER_SIZE]);
    ASSERT_EQ(xml_struct2xml_file(40, p_kyvern_setup[40], p_kyvern_setup_entry_count[40], &settings,
                                  request.get()),
              0)
        << xml_fault[40].code;
    const std::string text = request.get();
    EXPECT_EQ(text.rfind("POST /setup.xml HTTP/1.0\r\nAuthorization: Basic YWRtaW46\r\n"
                         "Content-Type: text/xml\r\nContent-Length: ",
                         0),
              0u);
    const std::string body = text.substr(text.find("\r\n\r\n") + 4);
    EXPECT_NE(text.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(body.find("<ID>151</ID>"), std::string::npos);
    EXPECT_EQ(body.find("<Agent>"), std::string::npos);  // filtered

    device device({"--auth", "admin:"});
    ASSERT_TRUE(device.running());
    std::unique_ptr<char[]> reply(new char[QVXML_BUFFER_SIZE]);
    int length = 0;
    char address[16] = "127.0.0.1";
    EXPECT_EQ(
        send_xml_file(40, -1, address, "", device.port(), request.get(), reply.get(), &length), 0)
        << xml_fault[40].code;
    EXPECT_EQ(device.captured(1), text);
}

}  // namespace
