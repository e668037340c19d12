<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>Button</name>
    <message>
        <source>Dismiss</source>
        <extracomment>The button that closes a notice.</extracomment>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Connect</source>
        <extracomment>Connects to the board and shows its index.</extracomment>
        <translation>Verbinden</translation>
    </message>
    <message>
        <source>Home</source>
        <extracomment>Fetches the board&apos;s index again.</extracomment>
        <translation>Startseite</translation>
    </message>
    <message>
        <source>Search</source>
        <extracomment>Sends the request field&apos;s text to the board.</extracomment>
        <translation>Suchen</translation>
    </message>
    <message>
        <source>Post</source>
        <extracomment>Opens the composer of a new post (a verb).</extracomment>
        <translation>Verfassen</translation>
    </message>
    <message>
        <source>Upload</source>
        <extracomment>Sends the post to the board.</extracomment>
        <translation>Senden</translation>
    </message>
    <message>
        <source>Cancel</source>
        <extracomment>Discards the post.</extracomment>
        <translation>Abbrechen</translation>
    </message>
</context>
<context>
    <name>Command line</name>
    <message>
        <source>A desktop client for a plain-text message board. It takes Qt&apos;s standard options too, such as -platform and -style.</source>
        <extracomment>The description in --help. -platform and -style are options, as typed.</extracomment>
        <translation>Ein Desktop-Client für ein Forum aus reinem Text. Er versteht auch die Standardoptionen von Qt, etwa -platform und -style.</translation>
    </message>
    <message>
        <source>unknown argument &quot;%1&quot;</source>
        <extracomment>%1 is the argument as typed.</extracomment>
        <translation>unbekanntes Argument „%1“</translation>
    </message>
    <message>
        <source>Try quorvel --help.</source>
        <extracomment>&quot;quorvel --help&quot; is a command, as typed.</extracomment>
        <translation>Siehe quorvel --help.</translation>
    </message>
    <message>
        <source>there is no display to open the window on. Run it in a desktop session, or name a display in DISPLAY or WAYLAND_DISPLAY.</source>
        <extracomment>DISPLAY and WAYLAND_DISPLAY are the names of environment variables.</extracomment>
        <translation>Es gibt keine Anzeige, auf der sich das Fenster öffnen lässt. Starten Sie das Programm in einer Desktop-Sitzung, oder geben Sie in DISPLAY oder WAYLAND_DISPLAY eine Anzeige an.</translation>
    </message>
    <message>
        <source>Qt has no platform &quot;%1&quot; to open the window on. It has: %2.</source>
        <extracomment>%1 is the platform asked for, as typed; %2 lists the ones that Qt has.</extracomment>
        <translation>Qt hat keine Plattform „%1“, auf der sich das Fenster öffnen lässt. Es hat: %2.</translation>
    </message>
</context>
<context>
    <name>Composer</name>
    <message>
        <source>Writing post: </source>
        <extracomment>The composer&apos;s caption: the post&apos;s name follows it directly.</extracomment>
        <translation>Neuer Beitrag: </translation>
    </message>
    <message>
        <source>Article</source>
        <extracomment>What a screen reader calls the field for the post&apos;s text.</extracomment>
        <translation>Beitragstext</translation>
    </message>
</context>
<context>
    <name>Connection view</name>
    <message>
        <source>ip</source>
        <extracomment>The caption over the field for the board&apos;s host: a name or an IPv4 address.</extracomment>
        <translation>Host</translation>
    </message>
    <message>
        <source>Host</source>
        <extracomment>What a screen reader calls the field for the board&apos;s host.</extracomment>
        <translation>Host</translation>
    </message>
    <message>
        <source>port (deafult 1000)</source>
        <extracomment>The caption over the field for the board&apos;s port. &quot;deafult&quot; is the English text&apos;s own spelling of &quot;default&quot;: spell the translation correctly.</extracomment>
        <translation>Port (Standard: 1000)</translation>
    </message>
    <message>
        <source>Port</source>
        <extracomment>What a screen reader calls the field for the board&apos;s port.</extracomment>
        <translation>Port</translation>
    </message>
    <message>
        <source>Empty means port 1000.</source>
        <translation>Leer bedeutet Port 1000.</translation>
    </message>
</context>
<context>
    <name>Main view</name>
    <message>
        <source>Request</source>
        <extracomment>What a screen reader calls the field for a search, or the name of a post.</extracomment>
        <translation>Anfrage</translation>
    </message>
</context>
<context>
    <name>Notice</name>
    <message>
        <source>Waiting for %1 port %2…</source>
        <extracomment>The wait sign, while the board has not answered for a second: %1 is the host as typed, %2 the port number.</extracomment>
        <translation>Warten auf %1, Port %2 …</translation>
    </message>
    <message>
        <source>The server&apos;s reply is not valid UTF-8</source>
        <translation>Die Antwort des Servers ist kein gültiges UTF-8</translation>
    </message>
    <message>
        <source>The port must be a whole number from 0 to 65535, not %1</source>
        <extracomment>%1 is the port number as read from the port field.</extracomment>
        <translation>Der Port muss eine ganze Zahl von 0 bis 65535 sein, nicht %1</translation>
    </message>
    <message>
        <source>No answer from &quot;%1&quot; port %2: %3</source>
        <extracomment>%1 is the host as typed, %2 the port number, %3 the system&apos;s reason.</extracomment>
        <translation>Keine Antwort von „%1“, Port %2: %3</translation>
    </message>
    <message>
        <source>QUORVEL must be started again to use another address.</source>
        <translation>Um eine andere Adresse zu verwenden, muss QUORVEL neu gestartet werden.</translation>
    </message>
    <message>
        <source>The post may have been stored: it reached the board, whose answer did not come. Home shows whether it was. </source>
        <extracomment>Followed by why the answer did not come. &quot;Home&quot; is the button.</extracomment>
        <translation>Der Beitrag ist vielleicht gespeichert: Er hat das Forum erreicht, dessen Antwort aber nicht kam. „Startseite“ zeigt, ob er gespeichert wurde. </translation>
    </message>
    <message>
        <source>The post was not sent. </source>
        <extracomment>Followed by why it was not sent.</extracomment>
        <translation>Der Beitrag wurde nicht gesendet. </translation>
    </message>
    <message>
        <source>The composer is out of sight, under this notice or below the window&apos;s bottom: make the window taller to see it. After a long reply, Home brings back the short index.</source>
        <extracomment>&quot;Home&quot; is the button.</extracomment>
        <translation>Der Beitragseditor ist nicht zu sehen, er liegt unter dieser Meldung oder unterhalb des Fensterrands: Machen Sie das Fenster höher, um ihn zu sehen. Nach einer langen Antwort bringt „Startseite“ die kurze Übersicht zurück.</translation>
    </message>
    <message>
        <source>The board takes a post of at most 64 KiB: the article was cut to fit.</source>
        <translation>Das Forum nimmt Beiträge von höchstens 64 KiB an: Der Text wurde passend gekürzt.</translation>
    </message>
    <message>
        <source>The port must be a whole number from 0 to 65535, not &quot;%1&quot;</source>
        <extracomment>%1 is the port field&apos;s text.</extracomment>
        <translation>Der Port muss eine ganze Zahl von 0 bis 65535 sein, nicht „%1“</translation>
    </message>
    <message>
        <source>This post needs a name: the board refuses a post without one. Type its name in the request field.</source>
        <translation>Dieser Beitrag braucht einen Namen: Das Forum lehnt Beiträge ohne Namen ab. Geben Sie den Namen im Anfragefeld ein.</translation>
    </message>
    <message>
        <source>The board reads a post&apos;s name up to its first &quot;_&quot;: this post would have no name, and the board refuses a post without one.</source>
        <translation>Das Forum liest den Namen eines Beitrags bis zum ersten „_“: Dieser Beitrag hätte keinen Namen, und das Forum lehnt Beiträge ohne Namen ab.</translation>
    </message>
    <message>
        <source>The board reads a post&apos;s name up to its first &quot;_&quot;: this post will go under &quot;%1&quot;.</source>
        <extracomment>%1 is the name as the board will read it.</extracomment>
        <translation>Das Forum liest den Namen eines Beitrags bis zum ersten „_“: Dieser Beitrag erscheint unter „%1“.</translation>
    </message>
    <message>
        <source>QUORVEL reaches boards over IPv4, and &quot;%1&quot; is an IPv6 address</source>
        <extracomment>%1 is the host as typed.</extracomment>
        <translation>QUORVEL erreicht Foren über IPv4, und „%1“ ist eine IPv6-Adresse</translation>
    </message>
    <message>
        <source>QUORVEL reaches boards over IPv4, and &quot;%1&quot; has no IPv4 address</source>
        <extracomment>%1 is the host as typed.</extracomment>
        <translation>QUORVEL erreicht Foren über IPv4, und „%1“ hat keine IPv4-Adresse</translation>
    </message>
    <message>
        <source>The post may have been stored: it reached the board, whose answer could not be read. Home shows whether it was. </source>
        <extracomment>Followed by why the answer could not be read. &quot;Home&quot; is the button.</extracomment>
        <translation>Der Beitrag ist vielleicht gespeichert: Er hat das Forum erreicht, dessen Antwort sich aber nicht lesen ließ. „Startseite“ zeigt, ob er gespeichert wurde. </translation>
    </message>
    <message>
        <source>The board answered: </source>
        <extracomment>Followed by the board&apos;s answer, as the board sent it.</extracomment>
        <translation>Antwort des Forums: </translation>
    </message>
    <message>
        <source>the board took the connection and did not answer within %1 s</source>
        <extracomment>%1 is the exchange&apos;s limit in seconds.</extracomment>
        <translation>das Forum hat die Verbindung angenommen und binnen %1 s nicht geantwortet</translation>
    </message>
    <message>
        <source>Not sent again: the last Upload of this post reached the board, whose answer did not come or could not be read, so it may be stored already. Home shows whether it was; Upload again sends it a second time.</source>
        <extracomment>&quot;Upload&quot; and &quot;Home&quot; are the buttons.</extracomment>
        <translation>Nicht noch einmal gesendet: Das letzte Senden dieses Beitrags hat das Forum erreicht, dessen Antwort aber nicht kam oder sich nicht lesen ließ; er ist also vielleicht schon gespeichert. „Startseite“ zeigt, ob er gespeichert wurde; erneutes „Senden“ sendet ihn ein zweites Mal.</translation>
    </message>
</context>
<context>
    <name>QGuiApplication</name>
    <message>
        <source>QT_LAYOUT_DIRECTION</source>
        <extracomment>&quot;RTL&quot; for a language written from right to left, &quot;LTR&quot; for one written from left to right: the window&apos;s layout runs the same way.</extracomment>
        <translation>LTR</translation>
    </message>
</context>
<context>
    <name>Reply menu</name>
    <message>
        <source>Copy</source>
        <translation>Kopieren</translation>
    </message>
    <message>
        <source>Select All</source>
        <translation>Alles auswählen</translation>
    </message>
</context>
<context>
    <name>Screen reader</name>
    <message>
        <source>The board&apos;s reply</source>
        <translation>Die Antwort des Forums</translation>
    </message>
    <message>
        <source>Notice</source>
        <extracomment>What a screen reader calls the bar of messages over the window&apos;s bottom edge.</extracomment>
        <translation>Meldung</translation>
    </message>
    <message>
        <source>The reply is empty.</source>
        <translation>Die Antwort ist leer.</translation>
    </message>
    <message numerus="yes">
        <source>and %n more lines: Tab after Post reads the reply line by line.</source>
        <extracomment>Spoken after the reply&apos;s first lines; %n is how many lines follow them. &quot;Post&quot; is the button.</extracomment>
        <translation>
            <numerusform>und %n weitere Zeile: Tab nach „Verfassen“ liest die Antwort Zeile für Zeile.</numerusform>
            <numerusform>und %n weitere Zeilen: Tab nach „Verfassen“ liest die Antwort Zeile für Zeile.</numerusform>
        </translation>
    </message>
    <message>
        <source>Reply</source>
        <extracomment>What a screen reader calls the board&apos;s reply as it announces it.</extracomment>
        <translation>Antwort</translation>
    </message>
    <message>
        <source>Dismissed.</source>
        <extracomment>What a screen reader says, after the notice&apos;s name, when Escape hides the notice.</extracomment>
        <translation>Geschlossen.</translation>
    </message>
</context>
</TS>
