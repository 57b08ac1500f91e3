package net.fixture.standin;

import java.io.File;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.text.SimpleDateFormat;
import java.util.Date;

/**
 * A stand-in for the game client. It records what it was started with in
 * standin-launch.txt in its game folder, prints log lines like the game's, and
 * behaves as the system property standin.mode asks.
 */
public final class Main {
    private static final OutputStream OUT = new FileOutputStream(FileDescriptor.out);
    private static final OutputStream ERR = new FileOutputStream(FileDescriptor.err);

    public static void main(String[] args) throws Exception {
        String gameDir = ".";
        String player = "?";
        for (int i = 0; i + 1 < args.length; i++) {
            if (args[i].equals("--gameDir")) gameDir = args[i + 1];
            if (args[i].equals("--username")) player = args[i + 1];
        }
        String mode = System.getProperty("standin.mode", "normal");
        File dir = new File(gameDir);

        StringBuilder sb = new StringBuilder();
        for (String a : args) sb.append("arg=").append(a).append('\n');
        sb.append("cwd=").append(System.getProperty("user.dir")).append('\n');
        sb.append("classpath=").append(System.getProperty("java.class.path")).append('\n');
        sb.append("env.CLASSPATH=").append(System.getenv("CLASSPATH")).append('\n');
        sb.append("library.path=").append(System.getProperty("java.library.path")).append('\n');
        sb.append("log.config=").append(System.getProperty("log4j.configurationFile")).append('\n');
        sb.append("rule.linux=").append(System.getProperty("standin.linux")).append('\n');
        sb.append("rule.windows=").append(System.getProperty("standin.windows")).append('\n');
        sb.append("java.version=").append(System.getProperty("java.version")).append('\n');
        sb.append("mode=").append(mode).append('\n');
        write(new File(dir, "standin-launch.txt"), sb.toString());

        say("main", "INFO", "Setting user: " + player);
        sayTo(ERR, "main", "WARN", "Stand-in warning on stderr");

        if (mode.equals("xml")) {
            line(OUT, "<log4j:Event logger=\"net.minecraft.client.Minecraft\" timestamp=\""
                    + System.currentTimeMillis() + "\" level=\"INFO\" thread=\"Render thread\">");
            line(OUT, "  <log4j:Message><![CDATA[Backend library: stand-in]]></log4j:Message>");
            line(OUT, "</log4j:Event>");
            line(OUT, "<log4j:Event logger=\"net.minecraft.server\" timestamp=\""
                    + System.currentTimeMillis() + "\" level=\"WARN\" thread=\"Server thread\">");
            line(OUT, "  <log4j:Message><![CDATA[first part");
            line(OUT, "second part]]></log4j:Message>");
            line(OUT, "</log4j:Event>");
        } else if (mode.equals("lan")) {
            // What a modern client logs when its "Open to LAN" screen publishes
            // the world: the logger's line on the render thread, then the chat
            // message (translated with standin.lang=de), after a player's chat
            // naming another port.
            ServerSocket socket = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"));
            int port = socket.getLocalPort();
            // standin.foreign: a port another process listens on, named first
            // in the shape of the game's own announcement, as a server's
            // system chat can, then the game's port with a leading zero
            String foreign = System.getProperty("standin.foreign");
            if (foreign != null) {
                say("Render thread", "INFO", "[System] [CHAT] Local game hosted on port [" + foreign + "]");
                say("Render thread", "INFO", "Started serving on " + foreign);
                say("Render thread", "INFO", "[System] [CHAT] Local game hosted on port [0" + port + "]");
            }
            say("Render thread", "INFO", "[CHAT] <Griefer> Local game hosted on port " + (port == 5432 ? 5433 : 5432));
            say("Render thread", "INFO", "Started serving on " + port);
            if ("de".equals(System.getProperty("standin.lang"))) {
                say("Render thread", "INFO", "[System] [CHAT] Lokales Spiel auf Port [" + port + "] gehostet");
            } else {
                say("Render thread", "INFO", "[System] [CHAT] Local game hosted on port [" + port + "]");
            }
            // What guests on the world can make the game print: the server
            // thread echoes their chat and emotes, the client shows whispers.
            int other = port == 5432 ? 5433 : 5432;
            say("Server thread", "INFO", "<Guest> Started serving on " + other);
            say("Server thread", "INFO", "* Guest Started on " + other);
            say("Server thread", "INFO", "[Not Secure] <Guest> Started serving on " + other);
            say("Render thread", "INFO", "[CHAT] Guest whispers to you: Local game hosted on port " + other);
            say("Server thread", "INFO", "<Guest> stopping server");
            ServerSocket second = null;
            if (foreign != null) {
                // after the world's port: the foreign one again, and another
                // socket the game itself listens on
                say("Render thread", "INFO", "[System] [CHAT] Local game hosted on port [" + foreign + "]");
                second = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"));
                say("Server thread", "INFO", "Started serving on " + second.getLocalPort());
            }
            say("Render thread", "INFO", "Guest messages done");
            waitForStop(dir, 30000);
            say("Server thread", "INFO", "Stopping server");
            socket.close();
            if (second != null) second.close();
        } else if (mode.equals("server")) {
            say("Render thread", "INFO", "Connecting to 127.0.0.1, 25565");
            Thread.sleep(Long.getLong("standin.ms", 1600L));
            say("Render thread", "INFO", "Disconnecting from server");
        } else if (mode.equals("crash")) {
            crash(dir);
        } else if (mode.equals("exit3")) {
            exit3(dir);
        } else if (mode.equals("pair")) {
            // Two games of one folder: the first to start writes the folder's
            // latest.log, waits for standin-stop and exits with 0; the second
            // ends as standin.second says (crash or exit3) while the first runs.
            if (new File(dir, "standin-first").createNewFile()) {
                File logs = new File(dir, "logs");
                logs.mkdirs();
                write(new File(logs, "latest.log"), "[00:00:00] [main/INFO]: the first game's latest.log\n"
                        + "[00:00:01] [main/ERROR]: java.lang.Error: the first game's own error\n");
                say("main", "INFO", "First of the pair");
                waitForStop(dir, 60000);
            } else {
                say("main", "INFO", "Second of the pair");
                if ("exit3".equals(System.getProperty("standin.second"))) {
                    say("main", "ERROR", "Stopping with code 3");
                    OUT.flush();
                    System.exit(3);
                }
                crash(dir);
            }
        } else if (mode.equals("hang")) {
            say("main", "INFO", "Hanging");
            while (true) Thread.sleep(60000L);
        } else if (mode.equals("longline")) {
            StringBuilder longLine = new StringBuilder(200000);
            for (int i = 0; i < 200000; i++) longLine.append((char) ('a' + i % 26));
            line(OUT, longLine.toString());
            say("main", "INFO", "After the long line");
        } else if (mode.equals("text")) {
            say("main", "INFO", "Привет, мир");
            // "Привет" in CP1251: not UTF-8
            OUT.write(new byte[] {(byte) 0xCF, (byte) 0xF0, (byte) 0xE8, (byte) 0xE2, (byte) 0xE5, (byte) 0xF2, '\n'});
        }
        say("main", "INFO", "Stopping!");
        OUT.flush();
        System.exit(0);
    }

    private static void crash(File dir) throws IOException {
        File reports = new File(dir, "crash-reports");
        reports.mkdirs();
        String stamp = new SimpleDateFormat("yyyy-MM-dd_HH.mm.ss").format(new Date());
        File report = new File(reports, "crash-" + stamp + "-client.txt");
        write(report, "---- Minecraft Crash Report ----\n// Stand-in.\n\nTime: " + stamp
                + "\nDescription: Stand-in crash\n\njava.lang.IllegalStateException: stand-in crash\n"
                + "\tat net.fixture.standin.Main.main(Main.java:1)\n");
        // as the game prints it: outside its log
        line(OUT, "#@!@# Game crashed! Crash report saved to: #@!@# " + report.getAbsolutePath());
        OUT.flush();
        System.exit(-1);
    }

    private static void exit3(File dir) throws IOException {
        File logs = new File(dir, "logs");
        logs.mkdirs();
        write(new File(logs, "latest.log"), "[00:00:00] [main/INFO]: stand-in latest.log\n"
                + "[00:00:01] [main/ERROR]: Stand-in stops with code 3\n");
        say("main", "ERROR", "Stopping with code 3");
        OUT.flush();
        System.exit(3);
    }

    private static void waitForStop(File dir, long limitMs) throws InterruptedException {
        File stop = new File(dir, "standin-stop");
        long end = System.currentTimeMillis() + limitMs;
        while (!stop.exists() && System.currentTimeMillis() < end) Thread.sleep(20L);
    }

    private static void say(String thread, String level, String message) throws IOException {
        sayTo(OUT, thread, level, message);
    }

    private static void sayTo(OutputStream out, String thread, String level, String message) throws IOException {
        if ("xml".equals(System.getProperty("standin.log"))) {
            // the game's XML log layout, as launchers ask for it
            line(out, "<log4j:Event logger=\"net.minecraft.client.Minecraft\" timestamp=\""
                    + System.currentTimeMillis() + "\" level=\"" + level + "\" thread=\"" + thread + "\">");
            line(out, "  <log4j:Message><![CDATA[" + message + "]]></log4j:Message>");
            line(out, "</log4j:Event>");
            return;
        }
        String time = new SimpleDateFormat("HH:mm:ss").format(new Date());
        line(out, "[" + time + "] [" + thread + "/" + level + "]: " + message);
    }

    private static void line(OutputStream out, String text) throws IOException {
        out.write((text + "\n").getBytes(StandardCharsets.UTF_8));
        out.flush();
    }

    private static void write(File file, String text) throws IOException {
        FileOutputStream f = new FileOutputStream(file);
        try {
            f.write(text.getBytes(StandardCharsets.UTF_8));
        } finally {
            f.close();
        }
    }
}
