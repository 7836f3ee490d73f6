#!/bin/sh
# The status page, made afresh for each request.
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'; }
name=$(hostname | escape)
printf 'Content-Type: text/html\r\n\r\n'
cat <<PAGE
<!DOCTYPE html>
<html><head><title>Quorvale router $name</title></head>
<body>
<h1>Quorvale router $name</h1>
<p>Version: $(cat /etc/quorvale-release | escape), Linux $(uname -r | escape)</p>
<p>Uptime: $(uptime | escape)</p>
<h2>Interfaces</h2>
<pre>
$(ip -o link show | awk '{
    name = $2; sub(":$", "", name)
    state = ($3 ~ /[<,]UP[,>]/) ? "up" : "down"
    if ($3 ~ /LOWER_UP/) state = state ", carrier"
    address = ""
    for (i = 4; i < NF; i++) if ($i == "link/ether") address = $(i + 1)
    print name, state, address
}' | escape)
</pre>
<h2>Addresses</h2>
<pre>
$(ip -o addr show | awk '{print $2, $3, $4}' | escape)
</pre>
<h2>Routes</h2>
<pre>
$(ip route show | escape)
</pre>
</body></html>
PAGE
