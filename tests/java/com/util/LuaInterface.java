// The app's Java side as the bridge tests see it: static int methods taking five strings,
// and the native callback into the scripts.
package com.util;

import org.gameruntime.platform.EngineHelper;

public final class LuaInterface {
    private LuaInterface() {}

    public static native int onLuaCallFunc(String text1, int value, String text2);

    private static int calls;

    public static int ret0(String a, String b, String c, String d, String e) {
        ++calls;
        return 0;
    }

    public static int ret1(String a, String b, String c, String d, String e) {
        return 1;
    }

    public static int retMinus1(String a, String b, String c, String d, String e) {
        return -1;
    }

    // Hands every argument back, in order: (argument, position, "arg").
    public static int echo(String a, String b, String c, String d, String e) {
        String[] all = {a, b, c, d, e};
        for (int i = 0; i < all.length; ++i) onLuaCallFunc(all[i] == null ? "<null>" : all[i], i + 1, "arg");
        return 0;
    }

    // A callback with the given text, number and text; returns what the callback left in
    // the script's reply (set by a nested call to "reply").
    private static String lastReply = "";

    public static int callback(String text1, String value, String text2, String d, String e) {
        lastReply = "";
        onLuaCallFunc(text1, Integer.parseInt(value), text2);
        return lastReply.equals(d) ? 0 : 1;
    }

    // Called by the script from inside its callback.
    public static int reply(String a, String b, String c, String d, String e) {
        lastReply = a;
        return 0;
    }

    public static int nullStrings(String a, String b, String c, String d, String e) {
        onLuaCallFunc(null, 3, null);
        onLuaCallFunc("left", 4, null);
        return 0;
    }

    public static int calls(String a, String b, String c, String d, String e) {
        return calls == Integer.parseInt(a) ? 0 : 1;
    }

    public static int throwing(String a, String b, String c, String d, String e) {
        throw new IllegalStateException("thrown by the bridge test: " + a);
    }

    // What Java received, as code points: printed and handed back, so both directions show.
    public static int codepoints(String id, String text, String c, String d, String e) {
        StringBuilder sb = new StringBuilder();
        text.codePoints().forEach(cp -> sb.append(sb.length() == 0 ? "" : " ").append(Integer.toHexString(cp)));
        System.out.println("codepoints " + id + " [" + sb + "]");
        onLuaCallFunc(id, text.length(), text);
        return 0;
    }

    // Strings made on the Java side: astral, lone surrogates, embedded NUL.
    public static int javaStrings(String a, String b, String c, String d, String e) {
        onLuaCallFunc("astral", 1, new String(Character.toChars(0x1F600)) + "\u00e9\u4e2d");
        onLuaCallFunc("lone", 2, "a\ud800b\udc00c");
        onLuaCallFunc("nul", 3, "x\u0000y");
        return 0;
    }

    // A callback from another thread must not enter the script state.
    public static int otherThread(String a, String b, String c, String d, String e) throws InterruptedException {
        Thread t = new Thread(() -> onLuaCallFunc("from another thread", 9, ""));
        t.start();
        t.join();
        return 0;
    }

    // An exception nobody catches: the JVM prints it on System.err, which is the log.
    public static int uncaught(String a, String b, String c, String d, String e) throws InterruptedException {
        Thread t = new Thread(() -> {
            throw new RuntimeException("uncaught in a Java thread");
        }, "bridge-worker");
        t.start();
        t.join();
        System.out.println("printed by Java: " + a);
        return 0;
    }

    public static int setReinstall(String a, String b, String c, String d, String e) {
        EngineHelper.setReInstall(Integer.parseInt(a));
        return 0;
    }

    public static int wrongSignature(int x) {
        return 0;
    }
}
