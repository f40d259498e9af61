// The demo's Java side: what the app's own com.util.LuaInterface would hold. Each bridge
// method takes five strings, answers through onLuaCallFunc and returns 0 for success.
package com.util;

public final class LuaInterface {
    private LuaInterface() {}

    // Provided by the game library; delivers to the script's setEventHandle function.
    public static native int onLuaCallFunc(String text1, int value, String text2);

    // A greeting for the player, with the next level.
    public static int hello(String player, String level, String c, String d, String e) {
        int next;
        try {
            next = Integer.parseInt(level) + 1;
        } catch (NumberFormatException ex) {
            return 1;
        }
        System.out.println("LuaInterface.hello(" + player + ", " + level + ")");
        onLuaCallFunc("hello", next, "Hello, " + player + ", from Java " + System.getProperty("java.version"));
        return 0;
    }

    // Where the game runs, as the app would report it.
    public static int platformInfo(String a, String b, String c, String d, String e) {
        onLuaCallFunc("platform", Runtime.getRuntime().availableProcessors(),
                System.getProperty("os.name") + " " + System.getProperty("os.arch"));
        return 0;
    }

    // Text goes both ways as UTF-8: the script's text, reversed by code point.
    public static int reverse(String text, String b, String c, String d, String e) {
        int[] cps = text.codePoints().toArray();
        StringBuilder sb = new StringBuilder();
        for (int i = cps.length - 1; i >= 0; --i) sb.appendCodePoint(cps[i]);
        onLuaCallFunc("reverse", cps.length, sb.toString());
        return 0;
    }
}
