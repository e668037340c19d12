<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ar">
<context>
    <name>Button</name>
    <message>
        <source>Dismiss</source>
        <extracomment>The button that closes a notice.</extracomment>
        <translation>إغلاق</translation>
    </message>
    <message>
        <source>Connect</source>
        <extracomment>Connects to the board and shows its index.</extracomment>
        <translation>اتصال</translation>
    </message>
    <message>
        <source>Home</source>
        <extracomment>Fetches the board&apos;s index again.</extracomment>
        <translation>الرئيسية</translation>
    </message>
    <message>
        <source>Search</source>
        <extracomment>Sends the request field&apos;s text to the board.</extracomment>
        <translation>بحث</translation>
    </message>
    <message>
        <source>Post</source>
        <extracomment>Opens the composer of a new post (a verb).</extracomment>
        <translation>منشور جديد</translation>
    </message>
    <message>
        <source>Upload</source>
        <extracomment>Sends the post to the board.</extracomment>
        <translation>إرسال</translation>
    </message>
    <message>
        <source>Cancel</source>
        <extracomment>Discards the post.</extracomment>
        <translation>إلغاء</translation>
    </message>
</context>
<context>
    <name>Command line</name>
    <message>
        <source>A desktop client for a plain-text message board. It takes Qt&apos;s standard options too, such as -platform and -style.</source>
        <extracomment>The description in --help. -platform and -style are options, as typed.</extracomment>
        <translation>عميل سطح مكتب لمنتدى من النص المجرد. ويقبل أيضًا خيارات Qt القياسية، مثل ‎-platform و‎-style.</translation>
    </message>
    <message>
        <source>unknown argument &quot;%1&quot;</source>
        <extracomment>%1 is the argument as typed.</extracomment>
        <translation>وسيط غير معروف «%1»</translation>
    </message>
    <message>
        <source>Try quorvel --help.</source>
        <extracomment>&quot;quorvel --help&quot; is a command, as typed.</extracomment>
        <translation>جرّب quorvel --help.</translation>
    </message>
    <message>
        <source>there is no display to open the window on. Run it in a desktop session, or name a display in DISPLAY or WAYLAND_DISPLAY.</source>
        <extracomment>DISPLAY and WAYLAND_DISPLAY are the names of environment variables.</extracomment>
        <translation>لا توجد شاشة لفتح النافذة عليها. شغّله في جلسة سطح مكتب، أو حدّد شاشة في DISPLAY أو WAYLAND_DISPLAY.</translation>
    </message>
    <message>
        <source>Qt has no platform &quot;%1&quot; to open the window on. It has: %2.</source>
        <extracomment>%1 is the platform asked for, as typed; %2 lists the ones that Qt has.</extracomment>
        <translation>ليست لدى Qt منصة «%1» لفتح النافذة عليها. لديها: %2.</translation>
    </message>
</context>
<context>
    <name>Composer</name>
    <message>
        <source>Writing post: </source>
        <extracomment>The composer&apos;s caption: the post&apos;s name follows it directly.</extracomment>
        <translation>كتابة منشور: </translation>
    </message>
    <message>
        <source>Article</source>
        <extracomment>What a screen reader calls the field for the post&apos;s text.</extracomment>
        <translation>نص المنشور</translation>
    </message>
</context>
<context>
    <name>Connection view</name>
    <message>
        <source>ip</source>
        <extracomment>The caption over the field for the board&apos;s host: a name or an IPv4 address.</extracomment>
        <translation>المضيف</translation>
    </message>
    <message>
        <source>Host</source>
        <extracomment>What a screen reader calls the field for the board&apos;s host.</extracomment>
        <translation>المضيف</translation>
    </message>
    <message>
        <source>port (deafult 1000)</source>
        <extracomment>The caption over the field for the board&apos;s port. &quot;deafult&quot; is the English text&apos;s own spelling of &quot;default&quot;: spell the translation correctly.</extracomment>
        <translation>المنفذ (الافتراضي: 1000)</translation>
    </message>
    <message>
        <source>Port</source>
        <extracomment>What a screen reader calls the field for the board&apos;s port.</extracomment>
        <translation>المنفذ</translation>
    </message>
    <message>
        <source>Empty means port 1000.</source>
        <translation>إن تُرك فارغًا فالمنفذ 1000.</translation>
    </message>
</context>
<context>
    <name>Main view</name>
    <message>
        <source>Request</source>
        <extracomment>What a screen reader calls the field for a search, or the name of a post.</extracomment>
        <translation>الطلب</translation>
    </message>
</context>
<context>
    <name>Notice</name>
    <message>
        <source>Waiting for %1 port %2…</source>
        <extracomment>The wait sign, while the board has not answered for a second: %1 is the host as typed, %2 the port number.</extracomment>
        <translation>بانتظار %1، المنفذ %2…</translation>
    </message>
    <message>
        <source>The server&apos;s reply is not valid UTF-8</source>
        <translation>ردّ الخادم ليس UTF-8 صالحًا</translation>
    </message>
    <message>
        <source>The port must be a whole number from 0 to 65535, not %1</source>
        <extracomment>%1 is the port number as read from the port field.</extracomment>
        <translation>يجب أن يكون المنفذ عددًا صحيحًا من 0 إلى 65535، لا %1</translation>
    </message>
    <message>
        <source>No answer from &quot;%1&quot; port %2: %3</source>
        <extracomment>%1 is the host as typed, %2 the port number, %3 the system&apos;s reason.</extracomment>
        <translation>لا ردّ من «%1»، المنفذ %2: %3</translation>
    </message>
    <message>
        <source>QUORVEL must be started again to use another address.</source>
        <translation>يجب إعادة تشغيل QUORVEL لاستخدام عنوان آخر.</translation>
    </message>
    <message>
        <source>The post may have been stored: it reached the board, whose answer did not come. Home shows whether it was. </source>
        <extracomment>Followed by why the answer did not come. &quot;Home&quot; is the button.</extracomment>
        <translation>ربما حُفظ المنشور: فقد وصل إلى المنتدى ولم يصل ردّه. يُظهر زر «الرئيسية» إن كان قد حُفظ. </translation>
    </message>
    <message>
        <source>The post was not sent. </source>
        <extracomment>Followed by why it was not sent.</extracomment>
        <translation>لم يُرسَل المنشور. </translation>
    </message>
    <message>
        <source>The composer is out of sight, under this notice or below the window&apos;s bottom: make the window taller to see it. After a long reply, Home brings back the short index.</source>
        <extracomment>&quot;Home&quot; is the button.</extracomment>
        <translation>محرّر المنشور خارج مجال الرؤية، تحت هذا التنبيه أو أسفل حافة النافذة: زِد ارتفاع النافذة لتراه. وبعد ردّ طويل يعيد زر «الرئيسية» الفهرس القصير.</translation>
    </message>
    <message>
        <source>The board takes a post of at most 64 KiB: the article was cut to fit.</source>
        <translation>يقبل المنتدى منشورًا لا يتجاوز 64 كيلوبايت: قُصّ النص ليتّسع.</translation>
    </message>
    <message>
        <source>The port must be a whole number from 0 to 65535, not &quot;%1&quot;</source>
        <extracomment>%1 is the port field&apos;s text.</extracomment>
        <translation>يجب أن يكون المنفذ عددًا صحيحًا من 0 إلى 65535، لا «%1»</translation>
    </message>
    <message>
        <source>This post needs a name: the board refuses a post without one. Type its name in the request field.</source>
        <translation>يحتاج هذا المنشور إلى اسم: فالمنتدى يرفض المنشور الذي لا اسم له. اكتب اسمه في حقل الطلب.</translation>
    </message>
    <message>
        <source>The board reads a post&apos;s name up to its first &quot;_&quot;: this post would have no name, and the board refuses a post without one.</source>
        <translation>يقرأ المنتدى اسم المنشور حتى أول «_»: فلن يكون لهذا المنشور اسم، والمنتدى يرفض المنشور الذي لا اسم له.</translation>
    </message>
    <message>
        <source>The board reads a post&apos;s name up to its first &quot;_&quot;: this post will go under &quot;%1&quot;.</source>
        <extracomment>%1 is the name as the board will read it.</extracomment>
        <translation>يقرأ المنتدى اسم المنشور حتى أول «_»: سيظهر هذا المنشور باسم «%1».</translation>
    </message>
    <message>
        <source>QUORVEL reaches boards over IPv4, and &quot;%1&quot; is an IPv6 address</source>
        <extracomment>%1 is the host as typed.</extracomment>
        <translation>يتصل QUORVEL بالمنتديات عبر IPv4، و«%1» عنوان IPv6</translation>
    </message>
    <message>
        <source>QUORVEL reaches boards over IPv4, and &quot;%1&quot; has no IPv4 address</source>
        <extracomment>%1 is the host as typed.</extracomment>
        <translation>يتصل QUORVEL بالمنتديات عبر IPv4، و«%1» ليس له عنوان IPv4</translation>
    </message>
    <message>
        <source>The post may have been stored: it reached the board, whose answer could not be read. Home shows whether it was. </source>
        <extracomment>Followed by why the answer could not be read. &quot;Home&quot; is the button.</extracomment>
        <translation>ربما حُفظ المنشور: فقد وصل إلى المنتدى لكن تعذّرت قراءة ردّه. يُظهر زر «الرئيسية» إن كان قد حُفظ. </translation>
    </message>
    <message>
        <source>The board answered: </source>
        <extracomment>Followed by the board&apos;s answer, as the board sent it.</extracomment>
        <translation>ردّ المنتدى: </translation>
    </message>
    <message>
        <source>the board took the connection and did not answer within %1 s</source>
        <extracomment>%1 is the exchange&apos;s limit in seconds.</extracomment>
        <translation>قبل المنتدى الاتصال ولم يردّ خلال %1 ث</translation>
    </message>
    <message>
        <source>Not sent again: the last Upload of this post reached the board, whose answer did not come or could not be read, so it may be stored already. Home shows whether it was; Upload again sends it a second time.</source>
        <extracomment>&quot;Upload&quot; and &quot;Home&quot; are the buttons.</extracomment>
        <translation>لم يُرسل مرة أخرى: وصل آخر إرسال لهذا المنشور إلى المنتدى لكن ردّه لم يصل أو تعذّرت قراءته، فربما حُفظ من قبل. يُظهر زر «الرئيسية» إن كان قد حُفظ، والضغط على «إرسال» مرة أخرى يرسله مرة ثانية.</translation>
    </message>
</context>
<context>
    <name>QGuiApplication</name>
    <message>
        <source>QT_LAYOUT_DIRECTION</source>
        <extracomment>&quot;RTL&quot; for a language written from right to left, &quot;LTR&quot; for one written from left to right: the window&apos;s layout runs the same way.</extracomment>
        <translation>RTL</translation>
    </message>
</context>
<context>
    <name>Reply menu</name>
    <message>
        <source>Copy</source>
        <translation>نسخ</translation>
    </message>
    <message>
        <source>Select All</source>
        <translation>تحديد الكل</translation>
    </message>
</context>
<context>
    <name>Screen reader</name>
    <message>
        <source>The board&apos;s reply</source>
        <translation>ردّ المنتدى</translation>
    </message>
    <message>
        <source>Notice</source>
        <extracomment>What a screen reader calls the bar of messages over the window&apos;s bottom edge.</extracomment>
        <translation>تنبيه</translation>
    </message>
    <message>
        <source>The reply is empty.</source>
        <translation>الردّ فارغ.</translation>
    </message>
    <message numerus="yes">
        <source>and %n more lines: Tab after Post reads the reply line by line.</source>
        <extracomment>Spoken after the reply&apos;s first lines; %n is how many lines follow them. &quot;Post&quot; is the button.</extracomment>
        <translation>
            <numerusform>و%n سطر آخر: يقرأ Tab بعد زر «منشور جديد» الردّ سطرًا سطرًا.</numerusform>
            <numerusform>وسطر واحد آخر: يقرأ Tab بعد زر «منشور جديد» الردّ سطرًا سطرًا.</numerusform>
            <numerusform>وسطران آخران: يقرأ Tab بعد زر «منشور جديد» الردّ سطرًا سطرًا.</numerusform>
            <numerusform>و%n أسطر أخرى: يقرأ Tab بعد زر «منشور جديد» الردّ سطرًا سطرًا.</numerusform>
            <numerusform>و%n سطرًا آخر: يقرأ Tab بعد زر «منشور جديد» الردّ سطرًا سطرًا.</numerusform>
            <numerusform>و%n سطر آخر: يقرأ Tab بعد زر «منشور جديد» الردّ سطرًا سطرًا.</numerusform>
        </translation>
    </message>
    <message>
        <source>Reply</source>
        <extracomment>What a screen reader calls the board&apos;s reply as it announces it.</extracomment>
        <translation>الردّ</translation>
    </message>
    <message>
        <source>Dismissed.</source>
        <extracomment>What a screen reader says, after the notice&apos;s name, when Escape hides the notice.</extracomment>
        <translation>أُغلق.</translation>
    </message>
</context>
</TS>
