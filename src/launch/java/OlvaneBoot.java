// The main class a Java that reads no argument files (8 and older) is started
// with: the game's main class and its arguments (the access token among them)
// come from a private file, never from the command line other users can read.
// Built for Java 8 bytecode; only the standard library.

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

public final class OlvaneBoot {
    private OlvaneBoot() {}

    public static void main(String[] args) throws Throwable {
        if (args.length != 1) {
            System.err.println("OlvaneBoot: expected the argument file");
            System.exit(2);
        }
        Path file = Paths.get(args[0]);
        byte[] bytes = Files.readAllBytes(file);
        // read once: the token leaves the disk at once
        Files.deleteIfExists(file);
        // each argument ends with a NUL; the first is the game's main class
        List<String> parts = new ArrayList<>();
        int start = 0;
        for (int i = 0; i < bytes.length; i++) {
            if (bytes[i] == 0) {
                parts.add(new String(bytes, start, i - start, StandardCharsets.UTF_8));
                start = i + 1;
            }
        }
        if (parts.isEmpty()) {
            System.err.println("OlvaneBoot: the argument file names no main class");
            System.exit(2);
        }
        String mainClass = parts.remove(0);
        Class<?> game = Class.forName(mainClass, true, ClassLoader.getSystemClassLoader());
        Method main = game.getMethod("main", String[].class);
        try {
            main.invoke(null, (Object) parts.toArray(new String[0]));
        } catch (InvocationTargetException e) {
            throw e.getCause();
        }
    }
}
