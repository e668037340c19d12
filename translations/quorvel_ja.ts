<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja">
<context>
    <name>Button</name>
    <message>
        <source>Dismiss</source>
        <extracomment>The button that closes a notice.</extracomment>
        <translation>閉じる</translation>
    </message>
    <message>
        <source>Connect</source>
        <extracomment>Connects to the board and shows its index.</extracomment>
        <translation>接続</translation>
    </message>
    <message>
        <source>Home</source>
        <extracomment>Fetches the board&apos;s index again.</extracomment>
        <translation>ホーム</translation>
    </message>
    <message>
        <source>Search</source>
        <extracomment>Sends the request field&apos;s text to the board.</extracomment>
        <translation>検索</translation>
    </message>
    <message>
        <source>Post</source>
        <extracomment>Opens the composer of a new post (a verb).</extracomment>
        <translation>投稿</translation>
    </message>
    <message>
        <source>Upload</source>
        <extracomment>Sends the post to the board.</extracomment>
        <translation>送信</translation>
    </message>
    <message>
        <source>Cancel</source>
        <extracomment>Discards the post.</extracomment>
        <translation>キャンセル</translation>
    </message>
</context>
<context>
    <name>Command line</name>
    <message>
        <source>A desktop client for a plain-text message board. It takes Qt&apos;s standard options too, such as -platform and -style.</source>
        <extracomment>The description in --help. -platform and -style are options, as typed.</extracomment>
        <translation>プレーンテキストの掲示板のためのデスクトップクライアントです。-platform や -style など、Qt の標準オプションも使えます。</translation>
    </message>
    <message>
        <source>unknown argument &quot;%1&quot;</source>
        <extracomment>%1 is the argument as typed.</extracomment>
        <translation>不明な引数「%1」</translation>
    </message>
    <message>
        <source>Try quorvel --help.</source>
        <extracomment>&quot;quorvel --help&quot; is a command, as typed.</extracomment>
        <translation>quorvel --help を参照してください。</translation>
    </message>
    <message>
        <source>there is no display to open the window on. Run it in a desktop session, or name a display in DISPLAY or WAYLAND_DISPLAY.</source>
        <extracomment>DISPLAY and WAYLAND_DISPLAY are the names of environment variables.</extracomment>
        <translation>ウィンドウを開くディスプレイがありません。デスクトップセッションで実行するか、DISPLAY か WAYLAND_DISPLAY でディスプレイを指定してください。</translation>
    </message>
    <message>
        <source>Qt has no platform &quot;%1&quot; to open the window on. It has: %2.</source>
        <extracomment>%1 is the platform asked for, as typed; %2 lists the ones that Qt has.</extracomment>
        <translation>Qt には、ウィンドウを開くプラットフォーム「%1」がありません。あるのは次のものです: %2。</translation>
    </message>
</context>
<context>
    <name>Composer</name>
    <message>
        <source>Writing post: </source>
        <extracomment>The composer&apos;s caption: the post&apos;s name follows it directly.</extracomment>
        <translation>投稿を作成中：</translation>
    </message>
    <message>
        <source>Article</source>
        <extracomment>What a screen reader calls the field for the post&apos;s text.</extracomment>
        <translation>本文</translation>
    </message>
</context>
<context>
    <name>Connection view</name>
    <message>
        <source>ip</source>
        <extracomment>The caption over the field for the board&apos;s host: a name or an IPv4 address.</extracomment>
        <translation>ホスト</translation>
    </message>
    <message>
        <source>Host</source>
        <extracomment>What a screen reader calls the field for the board&apos;s host.</extracomment>
        <translation>ホスト</translation>
    </message>
    <message>
        <source>port (deafult 1000)</source>
        <extracomment>The caption over the field for the board&apos;s port. &quot;deafult&quot; is the English text&apos;s own spelling of &quot;default&quot;: spell the translation correctly.</extracomment>
        <translation>ポート (既定値: 1000)</translation>
    </message>
    <message>
        <source>Port</source>
        <extracomment>What a screen reader calls the field for the board&apos;s port.</extracomment>
        <translation>ポート</translation>
    </message>
    <message>
        <source>Empty means port 1000.</source>
        <translation>空欄ならポート 1000 です。</translation>
    </message>
</context>
<context>
    <name>Main view</name>
    <message>
        <source>Request</source>
        <extracomment>What a screen reader calls the field for a search, or the name of a post.</extracomment>
        <translation>リクエスト</translation>
    </message>
</context>
<context>
    <name>Notice</name>
    <message>
        <source>Waiting for %1 port %2…</source>
        <extracomment>The wait sign, while the board has not answered for a second: %1 is the host as typed, %2 the port number.</extracomment>
        <translation>%1 のポート %2 の応答を待っています…</translation>
    </message>
    <message>
        <source>The server&apos;s reply is not valid UTF-8</source>
        <translation>サーバーの応答は正しい UTF-8 ではありません</translation>
    </message>
    <message>
        <source>The port must be a whole number from 0 to 65535, not %1</source>
        <extracomment>%1 is the port number as read from the port field.</extracomment>
        <translation>ポートには 0 から 65535 までの整数を指定してください。%1 は使えません</translation>
    </message>
    <message>
        <source>No answer from &quot;%1&quot; port %2: %3</source>
        <extracomment>%1 is the host as typed, %2 the port number, %3 the system&apos;s reason.</extracomment>
        <translation>「%1」のポート %2 から応答がありません: %3</translation>
    </message>
    <message>
        <source>QUORVEL must be started again to use another address.</source>
        <translation>別のアドレスを使うには QUORVEL を起動し直してください。</translation>
    </message>
    <message>
        <source>The post may have been stored: it reached the board, whose answer did not come. Home shows whether it was. </source>
        <extracomment>Followed by why the answer did not come. &quot;Home&quot; is the button.</extracomment>
        <translation>投稿は保存されたかもしれません。掲示板には届きましたが、応答が届きませんでした。保存されたかどうかは「ホーム」で確かめられます。</translation>
    </message>
    <message>
        <source>The post was not sent. </source>
        <extracomment>Followed by why it was not sent.</extracomment>
        <translation>投稿は送信されませんでした。</translation>
    </message>
    <message>
        <source>The composer is out of sight, under this notice or below the window&apos;s bottom: make the window taller to see it. After a long reply, Home brings back the short index.</source>
        <extracomment>&quot;Home&quot; is the button.</extracomment>
        <translation>投稿の編集欄は、このお知らせの下かウィンドウの下端より下にあって見えません。ウィンドウを縦に広げると見えます。長い応答のあとは「ホーム」で短い一覧に戻れます。</translation>
    </message>
    <message>
        <source>The board takes a post of at most 64 KiB: the article was cut to fit.</source>
        <translation>掲示板が受け付ける投稿は 64 KiB までです。本文は収まるように切り詰められました。</translation>
    </message>
    <message>
        <source>The port must be a whole number from 0 to 65535, not &quot;%1&quot;</source>
        <extracomment>%1 is the port field&apos;s text.</extracomment>
        <translation>ポートには 0 から 65535 までの整数を指定してください。「%1」は使えません</translation>
    </message>
    <message>
        <source>This post needs a name: the board refuses a post without one. Type its name in the request field.</source>
        <translation>この投稿には名前が必要です。掲示板は名前のない投稿を受け付けません。リクエスト欄に名前を入力してください。</translation>
    </message>
    <message>
        <source>The board reads a post&apos;s name up to its first &quot;_&quot;: this post would have no name, and the board refuses a post without one.</source>
        <translation>掲示板は投稿の名前を最初の「_」の手前までとして読みます。この投稿には名前がなくなり、名前のない投稿は受け付けられません。</translation>
    </message>
    <message>
        <source>The board reads a post&apos;s name up to its first &quot;_&quot;: this post will go under &quot;%1&quot;.</source>
        <extracomment>%1 is the name as the board will read it.</extracomment>
        <translation>掲示板は投稿の名前を最初の「_」の手前までとして読みます。この投稿の名前は「%1」になります。</translation>
    </message>
    <message>
        <source>QUORVEL reaches boards over IPv4, and &quot;%1&quot; is an IPv6 address</source>
        <extracomment>%1 is the host as typed.</extracomment>
        <translation>QUORVEL は IPv4 で掲示板に接続しますが、「%1」は IPv6 アドレスです</translation>
    </message>
    <message>
        <source>QUORVEL reaches boards over IPv4, and &quot;%1&quot; has no IPv4 address</source>
        <extracomment>%1 is the host as typed.</extracomment>
        <translation>QUORVEL は IPv4 で掲示板に接続しますが、「%1」には IPv4 アドレスがありません</translation>
    </message>
    <message>
        <source>The post may have been stored: it reached the board, whose answer could not be read. Home shows whether it was. </source>
        <extracomment>Followed by why the answer could not be read. &quot;Home&quot; is the button.</extracomment>
        <translation>投稿は保存されたかもしれません。掲示板には届きましたが、応答を読み取れませんでした。保存されたかどうかは「ホーム」で確かめられます。</translation>
    </message>
    <message>
        <source>The board answered: </source>
        <extracomment>Followed by the board&apos;s answer, as the board sent it.</extracomment>
        <translation>掲示板の応答: </translation>
    </message>
    <message>
        <source>the board took the connection and did not answer within %1 s</source>
        <extracomment>%1 is the exchange&apos;s limit in seconds.</extracomment>
        <translation>掲示板は接続を受け付けましたが、%1 秒以内に応答しませんでした</translation>
    </message>
    <message>
        <source>Not sent again: the last Upload of this post reached the board, whose answer did not come or could not be read, so it may be stored already. Home shows whether it was; Upload again sends it a second time.</source>
        <extracomment>&quot;Upload&quot; and &quot;Home&quot; are the buttons.</extracomment>
        <translation>もう一度は送信していません。この投稿を前回送信したとき掲示板には届きましたが、応答が来なかったか読み取れなかったため、すでに保存されているかもしれません。保存されたかどうかは「ホーム」で確かめられます。もう一度「送信」を押すと二度目の送信をします。</translation>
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
        <translation>コピー</translation>
    </message>
    <message>
        <source>Select All</source>
        <translation>すべて選択</translation>
    </message>
</context>
<context>
    <name>Screen reader</name>
    <message>
        <source>The board&apos;s reply</source>
        <translation>掲示板の応答</translation>
    </message>
    <message>
        <source>Notice</source>
        <extracomment>What a screen reader calls the bar of messages over the window&apos;s bottom edge.</extracomment>
        <translation>お知らせ</translation>
    </message>
    <message>
        <source>The reply is empty.</source>
        <translation>応答は空です。</translation>
    </message>
    <message numerus="yes">
        <source>and %n more lines: Tab after Post reads the reply line by line.</source>
        <extracomment>Spoken after the reply&apos;s first lines; %n is how many lines follow them. &quot;Post&quot; is the button.</extracomment>
        <translation>
            <numerusform>ほか %n 行: 「投稿」のあと Tab で応答を 1 行ずつ読めます。</numerusform>
        </translation>
    </message>
    <message>
        <source>Reply</source>
        <extracomment>What a screen reader calls the board&apos;s reply as it announces it.</extracomment>
        <translation>応答</translation>
    </message>
    <message>
        <source>Dismissed.</source>
        <extracomment>What a screen reader says, after the notice&apos;s name, when Escape hides the notice.</extracomment>
        <translation>閉じました。</translation>
    </message>
</context>
</TS>
