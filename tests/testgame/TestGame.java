package corvesta.testgame;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

// A stand-in for the game. Without a script it prints what it was started with and ends with
// the exit code the arguments ask for ("--exit N"), or stays until it is killed ("--hold").
// With $TESTGAME_SCRIPT it runs the steps instead, separated by "|":
//   print:TEXT  eprint:TEXT  load:JSON  sleep:MS  token  ready  action:NAME:REQID
//   crash:NAME (written and announced)  crashfile:NAME (written only)  crashtext  env:NAME
//   exit:CODE  hang  flood:PER_SECOND:SECONDS (numbered log lines at a steady rate)
//   args (each argument's UTF-8 bytes in hexadecimal)  prop:NAME (a system property, likewise)
//   leak (prints the session token, the broker secret and the GAME token as they are, each
//   followed by its hexadecimal form)  jvmcrash (the JVM dies of a real SIGSEGV)
//   tokenforms:NAME (fetches the GAME token and prints it bare, URL-encoded, JSON-escaped and in
//   an exception's stack trace, then writes and announces crash report NAME holding it)
// "@FILE" in place of the steps reads them from FILE when the game starts, so one launcher can
// start runs with different scripts.
public final class TestGame {
    private TestGame() {}

    // Lines at a steady rate, paced against the clock so slow writes do not stretch the run.
    private static void flood(PrintStream out, String rate) throws InterruptedException {
        String[] p = rate.split(":");
        int perSecond = Math.max(1, Integer.parseInt(p[0]));
        long seconds = Long.parseLong(p.length > 1 ? p[1] : "60");
        long start = System.nanoTime();
        long total = perSecond * seconds;
        for (long i = 0; i < total; i++) {
            long due = start + i * 1_000_000_000L / perSecond;
            long wait = due - System.nanoTime();
            if (wait > 0) Thread.sleep(wait / 1_000_000, (int) (wait % 1_000_000));
            out.println("[12:00:00] [Render thread/INFO]: soak line " + i + " of " + total);
        }
    }

    public static void main(String[] args) throws Exception {
        PrintStream out = new PrintStream(System.out, true, StandardCharsets.UTF_8);
        PrintStream err = new PrintStream(System.err, true, StandardCharsets.UTF_8);
        String script = System.getenv("TESTGAME_SCRIPT");
        if (script != null && script.startsWith("@"))
            script = Files.readString(Paths.get(script.substring(1)), StandardCharsets.UTF_8).strip();
        if (script == null || script.isEmpty()) {
            plain(args);
            return;
        }
        for (String step : script.split("\\|")) {
            int colon = step.indexOf(':');
            String verb = colon < 0 ? step : step.substring(0, colon);
            String rest = colon < 0 ? "" : step.substring(colon + 1);
            switch (verb) {
                case "print" -> out.println(rest);
                case "eprint" -> err.println(rest);
                case "load" -> out.println("[cv-load] " + rest);
                case "sleep" -> Thread.sleep(Long.parseLong(rest));
                // Waits for a line on standard input: the test says when to go on.
                case "await" -> new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8)).readLine();
                case "token" -> {
                    // "token:MS": a pause between the connect and the first write, as a JVM
                    // starting up takes.
                    String reply = broker("GET", "/token", "", rest.isEmpty() ? 0 : Long.parseLong(rest));
                    // Never print the token itself: only whether one came.
                    out.println("[testgame] token " + (reply.startsWith("HTTP/1.1 200") && reply.contains("accessToken") ? "ok" : "missing"));
                }
                case "ready" -> out.println("[testgame] ready " + status(broker("POST", "/game/ready", "{}")));
                case "action" -> {
                    String[] p = rest.split(":");
                    String body = "{\"action\":\"" + p[0] + "\",\"reqId\":\"" + p[1] + "\"}";
                    String reply = broker("POST", "/game/action", body);
                    out.println("[testgame] action " + status(reply) + " " + reply.substring(reply.indexOf("\r\n\r\n") + 4));
                }
                case "crash" -> {
                    Path dir = Paths.get("crash-reports");
                    Files.createDirectories(dir);
                    Path file = dir.resolve(rest).toAbsolutePath();
                    Files.writeString(file, crashReport(), StandardCharsets.UTF_8);
                    out.println("[12:00:00] [Render thread/FATAL] [net.minecraft.client.Minecraft/]: "
                            + "Minecraft ran into a problem! Report saved to: " + file);
                }
                case "crashfile" -> {
                    Path dir = Paths.get("crash-reports");
                    Files.createDirectories(dir);
                    Files.writeString(dir.resolve(rest), crashReport(), StandardCharsets.UTF_8);
                }
                case "env" -> out.println("[testgame] env " + rest + " " + (System.getenv(rest) == null ? "unset" : "set"));
                case "crashtext" -> {
                    out.println("[12:00:00] [Render thread/FATAL] [net.minecraft.client.Minecraft/]: "
                            + "Minecraft ran into a problem! Crash report could not be saved.");
                    out.print(crashReport());
                    out.println("[12:00:01] [Render thread/INFO] [net.minecraft.client.Minecraft/]: Stopping!");
                }
                case "args" -> {
                    for (int i = 0; i < args.length; i++) out.println("[testgame] arg " + i + " " + hex(args[i]));
                }
                case "prop" -> {
                    String v = System.getProperty(rest);
                    out.println("[testgame] prop " + rest + " " + (v == null ? "unset" : hex(v)));
                }
                case "leak" -> {
                    String game = broker("GET", "/token", "");
                    java.util.regex.Matcher m =
                            java.util.regex.Pattern.compile("\"accessToken\"\\s*:\\s*\"([^\"]*)\"").matcher(game);
                    leak(out, "api", System.getProperty("corvesta.session.token"));
                    leak(out, "secret", System.getenv("CORVESTA_SESSION_BROKER_SECRET"));
                    leak(out, "game", m.find() ? m.group(1) : null);
                }
                case "tokenforms" -> {
                    java.util.regex.Matcher m = java.util.regex.Pattern.compile("\"accessToken\"\\s*:\\s*\"([^\"]*)\"")
                            .matcher(broker("GET", "/token", ""));
                    String t = m.find() ? m.group(1) : "none";
                    out.println("[testgame] bare " + t + " end");
                    err.println("[testgame] url " + java.net.URLEncoder.encode(t, StandardCharsets.UTF_8) + " end");
                    err.println("[testgame] json {\"t\":\"" + t.replace("/", "\\/") + "\"} end");
                    err.println("[testgame] gson {\"t\":\"" + t.replace("=", "\\u003d") + "\"} end");
                    new IllegalStateException("session " + t + " refused").printStackTrace(err);
                    Path dir = Paths.get("crash-reports");
                    Files.createDirectories(dir);
                    Path file = dir.resolve(rest).toAbsolutePath();
                    Files.writeString(file, "---- Minecraft Crash Report ----\nDescription: session " + t
                            + " refused\nCaused by: java.lang.IllegalStateException: " + t + "\n", StandardCharsets.UTF_8);
                    out.println("[12:00:00] [Render thread/FATAL] [net.minecraft.client.Minecraft/]: "
                            + "Minecraft ran into a problem! Report saved to: " + file);
                }
                case "jvmcrash" -> {
                    java.lang.reflect.Field f = sun.misc.Unsafe.class.getDeclaredField("theUnsafe");
                    f.setAccessible(true);
                    ((sun.misc.Unsafe) f.get(null)).putAddress(0L, 0L);
                }
                case "exit" -> System.exit(Integer.parseInt(rest));
                case "flood" -> flood(out, rest);
                case "hang" -> {
                    while (true) Thread.sleep(60_000);
                }
                default -> err.println("[testgame] unknown step " + step);
            }
        }
        System.exit(0);
    }

    static void plain(String[] args) throws Exception {
        int exit = 0;
        boolean hold = false;
        for (int i = 0; i < args.length; i++) {
            System.out.println("[testgame] arg " + i + " " + args[i]);
            if (args[i].equals("--exit") && i + 1 < args.length) exit = Integer.parseInt(args[i + 1]);
            if (args[i].equals("--hold")) hold = true;
        }
        System.out.println("[testgame] cwd " + System.getProperty("user.dir"));
        String port = System.getenv("CORVESTA_SESSION_BROKER_PORT");
        System.out.println("[testgame] broker " + (port == null ? "none" : port));
        System.out.flush();
        while (hold) Thread.sleep(1000);
        System.exit(exit);
    }

    // A game or mod that prints a secret the launcher gave it.
    static void leak(PrintStream out, String what, String value) {
        out.println("[testgame] leak " + what + " " + (value == null ? "none" : value + " " + hex(value)));
    }

    static String crashReport() {
        return "---- Minecraft Crash Report ----\n"
                + "// Test crash\n\n"
                + "Description: testgame crash\n"
                + "Session: accessToken=" + "s3cr3t-token-value\n"
                + "Mod List:\n"
                + "\tcvcoreclient-1.0.jar\n";
    }

    // Unambiguous for any text: blanks, quotes, line breaks and all.
    static String hex(String s) {
        StringBuilder b = new StringBuilder("x");
        for (byte c : s.getBytes(StandardCharsets.UTF_8)) b.append(String.format("%02x", c & 0xff));
        return b.toString();
    }

    static String status(String reply) {
        int sp = reply.indexOf(' ');
        return sp < 0 ? "none" : reply.substring(sp + 1, Math.min(reply.length(), sp + 4));
    }

    static String broker(String method, String path, String body) {
        return broker(method, path, body, 0);
    }

    static String broker(String method, String path, String body, long pauseMs) {
        String port = System.getenv("CORVESTA_SESSION_BROKER_PORT");
        String secret = System.getenv("CORVESTA_SESSION_BROKER_SECRET");
        if (port == null || secret == null) return "no broker";
        try (Socket s = new Socket(InetAddress.getLoopbackAddress(), Integer.parseInt(port))) {
            byte[] b = body.getBytes(StandardCharsets.UTF_8);
            String req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-broker-secret: " + secret
                    + "\r\nContent-Type: application/json\r\nContent-Length: " + b.length
                    + "\r\nConnection: close\r\n\r\n";
            if (pauseMs > 0) Thread.sleep(pauseMs);
            OutputStream os = s.getOutputStream();
            os.write(req.getBytes(StandardCharsets.UTF_8));
            os.write(b);
            os.flush();
            InputStream in = s.getInputStream();
            ByteArrayOutputStream all = new ByteArrayOutputStream();
            in.transferTo(all);
            return all.toString(StandardCharsets.UTF_8);
        } catch (Exception e) {
            return "error " + e;
        }
    }
}
