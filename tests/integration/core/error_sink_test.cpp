// Faults of the library layers reach the launcher's error sink: a "[log] …" record on standard
// error and in launcher.log, through command-shell against loopback fakes.
#include <gtest/gtest.h>

#include <functional>

#include "platform/crypto.hpp"
#include "support/demo_network.hpp"
#include "support/uihost_packages.hpp"

using namespace corvesta;
using namespace corvesta::test;
using namespace std::chrono_literals;

namespace {

struct SinkRun {
    std::string record;  // how the record begins
    std::string err;     // the shell's standard error
};

struct SinkCase {
    std::string name;
    std::function<SinkRun(DemoNetwork&)> run;
};

// A gzip stream with a clean header whose first deflate block has the reserved type 3.
std::string damaged_tar_gz() {
    std::string bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    return bytes + std::string(64, '\xff');
}

// A clean gzip stream of a tar whose first header no longer matches its checksum.
std::string tar_gz_with_bad_header_checksum() {
    std::string tar =
        make_tar({TarItem("jre-demo/bin/java", '0', "#!/bin/sh\n", 0755)}, TarForm::Ustar, false);
    tar[0] = 'k';  // "jre-demo" becomes "kre-demo"; the stored sum stays
    return gzip_bytes(tar);
}

// The line of `text` that holds `record`, or "" when none does.
std::string line_with(const std::string& text, const std::string& record) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.find(record) != std::string::npos) return l;
    return "";
}

// A launch whose build names `bytes` as its Java runtime archive; the record names the archive
// in the cache and ends with `ending`.
SinkRun jre_archive_run(DemoNetwork& net, const std::string& bytes, const std::string& ending) {
    std::string sha = crypto::sha256_hex(bytes);
    write_text(net.dir / "files" / sha, bytes);
    json rec = net.build_record("alpha");
    rec["jreBundle"]["perOs"]["linux-x64"] = {{"url", "/demo/files/" + sha},
                                              {"sha256Hex", sha},
                                              {"sizeBytes", bytes.size()},
                                              {"topDir", "jre-demo"}};
    net.api.reply("GET", "/api/v2/launcher/build/alpha", fakenet::Reply::json(rec));
    ShellProcess sh = net.shell("exit:0");
    json r = sh.call("launch_v2", demo_launch_args(demo_sign_in(sh)), 120s);
    EXPECT_TRUE(err_of(r).starts_with("io: tar extract: ")) << r;
    EXPECT_EQ(sh.finish(), 0);
    std::string record = "[log] archive: " + net.home.data_dir().string();
    std::string line = line_with(sh.stderr_text(), record);
    EXPECT_TRUE(line.ends_with(ending)) << line;
    return SinkRun{record, sh.stderr_text()};
}

}  // namespace

TEST(ErrorSink, LibraryFaultsBecomeRecordsOnStandardErrorAndInTheLog) {
    const SinkCase cases[] = {
        {"a certificate of an authority the launcher does not trust",
         [](DemoNetwork& net) {
             fakenet::Server tls(fakenet::Tls);
             ShellProcess sh = net.shell("exit:0", {{"CORVESTA_LAUNCHER_BACKEND_URL", tls.origin()}});
             EXPECT_NE(err_of(sh.call("list_profiles")), "");
             EXPECT_EQ(sh.finish(), 0);
             return SinkRun{
                 "[log] tls: соединение с 127.0.0.1:" + std::to_string(tls.port()) + " отклонено: ",
                 sh.stderr_text()};
         }},
        {"a Java runtime archive whose compressed data is damaged",
         [](DemoNetwork& net) {
             return jre_archive_run(net, damaged_tar_gz(), ": испорченный поток gzip: invalid block type");
         }},
        {"a Java runtime archive with a tar header whose checksum is off",
         [](DemoNetwork& net) {
             return jre_archive_run(net, tar_gz_with_bad_header_checksum(),
                                    ": контрольная сумма заголовка tar не сходится");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DemoNetwork net;
        SinkRun run = c.run(net);
        std::string on_stderr = line_with(run.err, run.record);
        EXPECT_TRUE(on_stderr.starts_with(run.record)) << run.err;
        // The log line is the same record behind its time stamp.
        std::string in_log = line_with(file_text(net.home.data_dir() / "logs/launcher.log"), run.record);
        EXPECT_FALSE(on_stderr.empty());
        EXPECT_TRUE(in_log.ends_with(on_stderr)) << in_log;
        EXPECT_TRUE(in_log.starts_with("[")) << in_log;
    }
}
