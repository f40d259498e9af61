// The app's Java side as game-host plays it: loads the game library from a class of the
// system class loader (so the library's natives bind for the app's classes too) and sends
// System.out and System.err to the host's log, one entry per line.
package org.gameruntime.platform;

import java.io.ByteArrayOutputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;

public final class HostLoader {
    private HostLoader() {}

    // Registered by the host: one log entry (priority, tag, UTF-8 text without newline).
    private static native void log(int prio, String tag, byte[] text);

    private static LineStream out;
    private static LineStream err;

    public static void load(String path) {
        System.load(path);
    }

    public static void installLog() {
        out = new LineStream(4, "System.out");
        err = new LineStream(5, "System.err");
        System.setOut(new PrintStream(out, true, StandardCharsets.UTF_8));
        System.setErr(new PrintStream(err, true, StandardCharsets.UTF_8));
    }

    // Writes out what is left of an unfinished line (at exit).
    public static void flushLog() {
        System.out.flush();
        System.err.flush();
        if (out != null) out.drain();
        if (err != null) err.drain();
    }

    private static final class LineStream extends OutputStream {
        private final int prio;
        private final String tag;
        private final ByteArrayOutputStream line = new ByteArrayOutputStream();

        LineStream(int prio, String tag) {
            this.prio = prio;
            this.tag = tag;
        }

        @Override
        public synchronized void write(int b) {
            if (b == '\n') {
                emit();
            } else {
                line.write(b);
            }
        }

        @Override
        public synchronized void write(byte[] b, int off, int len) {
            for (int i = off; i < off + len; ++i) write(b[i]);
        }

        synchronized void drain() {
            if (line.size() > 0) emit();
        }

        private void emit() {
            log(prio, tag, line.toByteArray());
            line.reset();
        }
    }
}
