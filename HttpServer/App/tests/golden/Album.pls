[playlist]
NumberOfEntries=3

File1=http://127.0.0.1:8087/Play/3295022500/2.mp3
Title1=Noon
Length1=60

File2=http://127.0.0.1:8087/Play/3295022500/1.mp3
Title2=Dawn
Length2=60

File3=http://127.0.0.1:8087/Play/3295022500/3.mp3
Title3=Dusk
Length3=60

Version=2
