<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr">
<context>
    <name>Button</name>
    <message>
        <source>Dismiss</source>
        <extracomment>The button that closes a notice.</extracomment>
        <translation>Fermer</translation>
    </message>
    <message>
        <source>Connect</source>
        <extracomment>Connects to the board and shows its index.</extracomment>
        <translation>Se connecter</translation>
    </message>
    <message>
        <source>Home</source>
        <extracomment>Fetches the board&apos;s index again.</extracomment>
        <translation>Accueil</translation>
    </message>
    <message>
        <source>Search</source>
        <extracomment>Sends the request field&apos;s text to the board.</extracomment>
        <translation>Rechercher</translation>
    </message>
    <message>
        <source>Post</source>
        <extracomment>Opens the composer of a new post (a verb).</extracomment>
        <translation>Rédiger</translation>
    </message>
    <message>
        <source>Upload</source>
        <extracomment>Sends the post to the board.</extracomment>
        <translation>Envoyer</translation>
    </message>
    <message>
        <source>Cancel</source>
        <extracomment>Discards the post.</extracomment>
        <translation>Annuler</translation>
    </message>
</context>
<context>
    <name>Command line</name>
    <message>
        <source>A desktop client for a plain-text message board. It takes Qt&apos;s standard options too, such as -platform and -style.</source>
        <extracomment>The description in --help. -platform and -style are options, as typed.</extracomment>
        <translation>Un client de bureau pour un forum en texte brut. Il accepte aussi les options standard de Qt, comme -platform et -style.</translation>
    </message>
    <message>
        <source>unknown argument &quot;%1&quot;</source>
        <extracomment>%1 is the argument as typed.</extracomment>
        <translation>argument inconnu «&#xa0;%1&#xa0;»</translation>
    </message>
    <message>
        <source>Try quorvel --help.</source>
        <extracomment>&quot;quorvel --help&quot; is a command, as typed.</extracomment>
        <translation>Essayez quorvel --help.</translation>
    </message>
    <message>
        <source>there is no display to open the window on. Run it in a desktop session, or name a display in DISPLAY or WAYLAND_DISPLAY.</source>
        <extracomment>DISPLAY and WAYLAND_DISPLAY are the names of environment variables.</extracomment>
        <translation>aucun affichage où ouvrir la fenêtre. Lancez le programme dans une session de bureau, ou indiquez un affichage dans DISPLAY ou WAYLAND_DISPLAY.</translation>
    </message>
    <message>
        <source>Qt has no platform &quot;%1&quot; to open the window on. It has: %2.</source>
        <extracomment>%1 is the platform asked for, as typed; %2 lists the ones that Qt has.</extracomment>
        <translation>Qt n’a pas de plateforme « %1 » où ouvrir la fenêtre. Il a : %2.</translation>
    </message>
</context>
<context>
    <name>Composer</name>
    <message>
        <source>Writing post: </source>
        <extracomment>The composer&apos;s caption: the post&apos;s name follows it directly.</extracomment>
        <translation>Nouveau message&#xa0;: </translation>
    </message>
    <message>
        <source>Article</source>
        <extracomment>What a screen reader calls the field for the post&apos;s text.</extracomment>
        <translation>Texte du message</translation>
    </message>
</context>
<context>
    <name>Connection view</name>
    <message>
        <source>ip</source>
        <extracomment>The caption over the field for the board&apos;s host: a name or an IPv4 address.</extracomment>
        <translation>Hôte</translation>
    </message>
    <message>
        <source>Host</source>
        <extracomment>What a screen reader calls the field for the board&apos;s host.</extracomment>
        <translation>Hôte</translation>
    </message>
    <message>
        <source>port (deafult 1000)</source>
        <extracomment>The caption over the field for the board&apos;s port. &quot;deafult&quot; is the English text&apos;s own spelling of &quot;default&quot;: spell the translation correctly.</extracomment>
        <translation>Port (par défaut&#xa0;: 1000)</translation>
    </message>
    <message>
        <source>Port</source>
        <extracomment>What a screen reader calls the field for the board&apos;s port.</extracomment>
        <translation>Port</translation>
    </message>
    <message>
        <source>Empty means port 1000.</source>
        <translation>Laissé vide, le port est 1000.</translation>
    </message>
</context>
<context>
    <name>Main view</name>
    <message>
        <source>Request</source>
        <extracomment>What a screen reader calls the field for a search, or the name of a post.</extracomment>
        <translation>Requête</translation>
    </message>
</context>
<context>
    <name>Notice</name>
    <message>
        <source>Waiting for %1 port %2…</source>
        <extracomment>The wait sign, while the board has not answered for a second: %1 is the host as typed, %2 the port number.</extracomment>
        <translation>En attente de %1, port %2…</translation>
    </message>
    <message>
        <source>The server&apos;s reply is not valid UTF-8</source>
        <translation>La réponse du serveur n’est pas de l’UTF-8 valide</translation>
    </message>
    <message>
        <source>The port must be a whole number from 0 to 65535, not %1</source>
        <extracomment>%1 is the port number as read from the port field.</extracomment>
        <translation>Le port doit être un nombre entier de 0 à 65535, et non %1</translation>
    </message>
    <message>
        <source>No answer from &quot;%1&quot; port %2: %3</source>
        <extracomment>%1 is the host as typed, %2 the port number, %3 the system&apos;s reason.</extracomment>
        <translation>Pas de réponse de «&#xa0;%1&#xa0;», port %2&#xa0;: %3</translation>
    </message>
    <message>
        <source>QUORVEL must be started again to use another address.</source>
        <translation>Pour utiliser une autre adresse, il faut redémarrer QUORVEL.</translation>
    </message>
    <message>
        <source>The post may have been stored: it reached the board, whose answer did not come. Home shows whether it was. </source>
        <extracomment>Followed by why the answer did not come. &quot;Home&quot; is the button.</extracomment>
        <translation>Le message a peut-être été enregistré&#xa0;: il est parvenu au forum, dont la réponse n’est pas arrivée. Accueil montre s’il l’a été. </translation>
    </message>
    <message>
        <source>The post was not sent. </source>
        <extracomment>Followed by why it was not sent.</extracomment>
        <translation>Le message n’a pas été envoyé. </translation>
    </message>
    <message>
        <source>The composer is out of sight, under this notice or below the window&apos;s bottom: make the window taller to see it. After a long reply, Home brings back the short index.</source>
        <extracomment>&quot;Home&quot; is the button.</extracomment>
        <translation>L’éditeur de message est hors de vue, sous cet avis ou sous le bas de la fenêtre&#xa0;: agrandissez la fenêtre en hauteur pour le voir. Après une longue réponse, Accueil ramène l’index court.</translation>
    </message>
    <message>
        <source>The board takes a post of at most 64 KiB: the article was cut to fit.</source>
        <translation>Le forum accepte des messages de 64&#xa0;Kio au plus&#xa0;: le texte a été coupé pour tenir.</translation>
    </message>
    <message>
        <source>The port must be a whole number from 0 to 65535, not &quot;%1&quot;</source>
        <extracomment>%1 is the port field&apos;s text.</extracomment>
        <translation>Le port doit être un nombre entier de 0 à 65535, et non «&#xa0;%1&#xa0;»</translation>
    </message>
    <message>
        <source>This post needs a name: the board refuses a post without one. Type its name in the request field.</source>
        <translation>Ce message doit avoir un nom&#xa0;: le forum refuse un message sans nom. Saisissez son nom dans le champ de requête.</translation>
    </message>
    <message>
        <source>The board reads a post&apos;s name up to its first &quot;_&quot;: this post would have no name, and the board refuses a post without one.</source>
        <translation>Le forum lit le nom d’un message jusqu’au premier «&#xa0;_&#xa0;»&#xa0;: ce message n’aurait pas de nom, et le forum refuse un message sans nom.</translation>
    </message>
    <message>
        <source>The board reads a post&apos;s name up to its first &quot;_&quot;: this post will go under &quot;%1&quot;.</source>
        <extracomment>%1 is the name as the board will read it.</extracomment>
        <translation>Le forum lit le nom d’un message jusqu’au premier «&#xa0;_&#xa0;»&#xa0;: ce message paraîtra sous «&#xa0;%1&#xa0;».</translation>
    </message>
    <message>
        <source>QUORVEL reaches boards over IPv4, and &quot;%1&quot; is an IPv6 address</source>
        <extracomment>%1 is the host as typed.</extracomment>
        <translation>QUORVEL joint les forums en IPv4, et «&#xa0;%1&#xa0;» est une adresse IPv6</translation>
    </message>
    <message>
        <source>QUORVEL reaches boards over IPv4, and &quot;%1&quot; has no IPv4 address</source>
        <extracomment>%1 is the host as typed.</extracomment>
        <translation>QUORVEL joint les forums en IPv4, et «&#xa0;%1&#xa0;» n’a pas d’adresse IPv4</translation>
    </message>
    <message>
        <source>The post may have been stored: it reached the board, whose answer could not be read. Home shows whether it was. </source>
        <extracomment>Followed by why the answer could not be read. &quot;Home&quot; is the button.</extracomment>
        <translation>Le message a peut-être été enregistré&#xa0;: il est parvenu au forum, dont la réponse n’a pas pu être lue. Accueil montre s’il l’a été. </translation>
    </message>
    <message>
        <source>The board answered: </source>
        <extracomment>Followed by the board&apos;s answer, as the board sent it.</extracomment>
        <translation>Réponse du forum&#xa0;: </translation>
    </message>
    <message>
        <source>the board took the connection and did not answer within %1 s</source>
        <extracomment>%1 is the exchange&apos;s limit in seconds.</extracomment>
        <translation>le forum a pris la connexion et n’a pas répondu en %1 s</translation>
    </message>
    <message>
        <source>Not sent again: the last Upload of this post reached the board, whose answer did not come or could not be read, so it may be stored already. Home shows whether it was; Upload again sends it a second time.</source>
        <extracomment>&quot;Upload&quot; and &quot;Home&quot; are the buttons.</extracomment>
        <translation>Pas renvoyé&#xa0;: le dernier envoi de ce message est parvenu au forum, dont la réponse n’est pas venue ou n’a pas pu être lue&#xa0;; il est donc peut-être déjà enregistré. Accueil montre s’il l’a été&#xa0;; Envoyer à nouveau l’envoie une deuxième fois.</translation>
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
        <translation>Copier</translation>
    </message>
    <message>
        <source>Select All</source>
        <translation>Tout sélectionner</translation>
    </message>
</context>
<context>
    <name>Screen reader</name>
    <message>
        <source>The board&apos;s reply</source>
        <translation>La réponse du forum</translation>
    </message>
    <message>
        <source>Notice</source>
        <extracomment>What a screen reader calls the bar of messages over the window&apos;s bottom edge.</extracomment>
        <translation>Avis</translation>
    </message>
    <message>
        <source>The reply is empty.</source>
        <translation>La réponse est vide.</translation>
    </message>
    <message numerus="yes">
        <source>and %n more lines: Tab after Post reads the reply line by line.</source>
        <extracomment>Spoken after the reply&apos;s first lines; %n is how many lines follow them. &quot;Post&quot; is the button.</extracomment>
        <translation>
            <numerusform>et %n ligne de plus&#xa0;: Tab après Rédiger lit la réponse ligne par ligne.</numerusform>
            <numerusform>et %n lignes de plus&#xa0;: Tab après Rédiger lit la réponse ligne par ligne.</numerusform>
        </translation>
    </message>
    <message>
        <source>Reply</source>
        <extracomment>What a screen reader calls the board&apos;s reply as it announces it.</extracomment>
        <translation>Réponse</translation>
    </message>
    <message>
        <source>Dismissed.</source>
        <extracomment>What a screen reader says, after the notice&apos;s name, when Escape hides the notice.</extracomment>
        <translation>Fermé.</translation>
    </message>
</context>
</TS>
